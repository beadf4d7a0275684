#!/usr/bin/env bash
# Installs every Debian package the build, the programs and the tests need: only
# what is missing, non-interactively. Sourced by scripts/test and scripts/run.
set -euo pipefail

MURLO_APT_PACKAGES=(
  # toolchain and build
  build-essential cmake ninja-build pkg-config git ca-certificates
  libgtest-dev libgmock-dev googletest
  # shared libraries
  nlohmann-json3-dev libssl-dev libsqlite3-dev libcurl4-openssl-dev libutf8proc-dev libicu-dev libzip-dev
  zipcmp zipmerge ziptool libacl1-dev acl attr
  # device-owner confirmation (pkcheck, pkaction, the policy DTD) and its check
  polkitd libxml2-utils
  # the note bridge child's network filter
  libseccomp-dev
  # audio
  libpulse-dev libsoxr-dev libfftw3-dev pulseaudio pulseaudio-utils sox flite
  # the capture tests' second sound server: PipeWire, its session manager and its pulse server, started
  # privately on their own session bus
  pipewire pipewire-pulse wireplumber dbus-daemon
  # speech
  libpocketsphinx-dev pocketsphinx-en-us python3-pocketsphinx pocketsphinx python3
  # desktop shell
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libkeybinder-3.0-dev dbus-daemon xdg-utils
  xvfb xauth x11-utils imagemagick xdotool
  # page tests
  chromium
)

murlo_missing_packages() {
  local missing=()
  for p in "${MURLO_APT_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  printf '%s\n' "${missing[@]}"
}

murlo_install_deps() {
  local missing
  mapfile -t missing < <(murlo_missing_packages)
  if [ "${#missing[@]}" -gt 0 ] && [ -n "${missing[0]}" ]; then
    echo "installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get update -qq
    $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
  # This machine kind ships Node.js with its own npm; a bare Debian takes both from Debian.
  if ! command -v npm >/dev/null 2>&1; then
    local sudo2=""
    [ "$(id -u)" -eq 0 ] || sudo2="sudo"
    DEBIAN_FRONTEND=noninteractive $sudo2 apt-get install -y -qq --no-install-recommends nodejs npm
  fi
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  murlo_install_deps
fi
