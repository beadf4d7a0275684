#include "TapwellCLI/sound_server_sources.hpp"

namespace tapwell {
namespace {

// Placeholder until the sound-server legs exist: every start fails plainly.
class UnavailableSource final : public kestrix::MeetingAudioSource {
 public:
  explicit UnavailableSource(kestrix::TapwellLeg leg) : leg_(leg) {}
  kestrix::TapwellLeg leg() const override { return leg_; }
  std::expected<void, kestrix::StartFailure> start(kestrix::OnPcm, kestrix::OnFailure) override {
    return std::unexpected(kestrix::StartFailure{kestrix::SourceError{"audio capture is not available in this build"}});
  }
  void stop() override {}

 private:
  kestrix::TapwellLeg leg_;
};

}  // namespace

RunConfig sound_server_config() {
  RunConfig config;
  config.sources.microphone = [] { return std::make_shared<UnavailableSource>(kestrix::TapwellLeg::mic); };
  config.sources.system = [] { return std::make_shared<UnavailableSource>(kestrix::TapwellLeg::system); };
  config.preflight = [](PermissionPreflightMode) -> std::expected<void, kestrix::TapwellFault> {
    return std::unexpected(kestrix::TapwellFault{"permission_preflight_unavailable", std::nullopt,
                                                 "audio capture is not available in this build"});
  };
  return config;
}

}  // namespace tapwell
