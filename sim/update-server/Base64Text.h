// Base64Text: the update server's own Base64 writer, for BIRD answers and token parts.
#ifndef SIM_UPDATE_SERVER_BASE64TEXT_H
#define SIM_UPDATE_SERVER_BASE64TEXT_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace userver {

// The standard alphabet with "=" padding.
std::string base64Text(const uint8_t* data, size_t size);

// The URL-safe alphabet ("-", "_") without padding, as tokens use it.
std::string base64UrlText(const std::string& text);

} // namespace userver

#endif
