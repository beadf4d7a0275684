// The capture helper `tapwell`.
#include "TapwellCLI/sound_server_sources.hpp"
#include "TapwellCLI/tapwell_run.hpp"

int main(int argc, char** argv) {
  tapwell::tapwell_main(argc, argv, tapwell::sound_server_config());
}
