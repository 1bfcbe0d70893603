#pragma once
// minisign signatures over update archives, checked with libsodium.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shell/result.h"

namespace tolven_studio_lib::update {

// Checks `data` against a minisign signature file (`signature_b64`: standard base64 of the
// whole file) with a minisign public-key file (`pubkey_b64`, the same encoding). Accepts the
// pre-hashed (BLAKE2b-512) and the legacy algorithm; the trusted comment must carry a valid
// global signature. On success the value is the trusted comment.
shell::Result<std::string> verify_minisign(const std::vector<uint8_t>& data, std::string_view pubkey_b64,
                                           std::string_view signature_b64);

// The same over the bytes of an open file, read from its start without moving its offset. The
// pre-hashed form is hashed as the file is read; the legacy form signs the whole message, which
// is then mapped read-only from the file rather than copied into memory.
shell::Result<std::string> verify_minisign_file(int fd, std::string_view pubkey_b64, std::string_view signature_b64);

// The signed-version rule: the first TAB-separated field of the trusted comment that begins
// with "version:" must name the announced version.
shell::Status check_signed_version(std::string_view trusted_comment, std::string_view announced,
                                   bool require_signed_version);

// Both of the above, in that order.
shell::Status verify_update(const std::vector<uint8_t>& data, std::string_view pubkey_b64,
                            std::string_view signature_b64, std::string_view announced,
                            bool require_signed_version);
shell::Status verify_update_file(int fd, std::string_view pubkey_b64, std::string_view signature_b64,
                                 std::string_view announced, bool require_signed_version);

}  // namespace tolven_studio_lib::update
