// The updater's build settings: the manifest's address and the minisign
// public key every update must be signed with (the Base64 form of a
// two-line public-key file), and, in test builds only, the certificate
// authority of the local test server. The values come from the build
// (CMake cache variables, see config/update.cmake) through one generated
// source per program, so release and test builds differ in that file only.
#pragma once

namespace talvio::desktop {

struct UpdateSettings {
  const char* endpoint;
  const char* pubkey;
  const char* test_ca_file;  // empty outside test builds
  bool require_signed_version;
  // The committed placeholder key, whose secret half nobody has: such a
  // build looks for no updates.
  bool placeholder_key;
};

const UpdateSettings& update_settings();

}  // namespace talvio::desktop
