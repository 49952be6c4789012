// The start-up handshake shared by the plugin serve functions and the host's
// launcher: environment variable names and the fixed handshake value.
#pragma once

#include <string>

namespace vardex::plugin {

inline constexpr const char* kEnvMagicCookie = "VARDEX_PLUGIN_MAGIC_COOKIE";
inline constexpr const char* kEnvMinPort = "VARDEX_PLUGIN_MIN_PORT";
inline constexpr const char* kEnvMaxPort = "VARDEX_PLUGIN_MAX_PORT";
inline constexpr const char* kEnvSessionToken = "VARDEX_PLUGIN_SESSION_TOKEN";
// Every inherited variable with this prefix is dropped from a child's environment.
inline constexpr const char* kEnvPrefix = "VARDEX_PLUGIN_";

// The handshake value: the same in every plugin and in the launcher.
inline constexpr const char* kMagicCookieValue = "d2a4f1c08b7e93a65f0c1d48e2b97a3c6e51f08d4b2a79c3e0f6d18a5b4c2e97";

// The message of a plugin started by hand.
inline constexpr const char* kNotByHand = "Please do not execute plugins directly. Vardex will execute these for you.";

// A fresh session token: 64 lower-case hexadecimal characters from the
// system's cryptographic random source.
std::string NewSessionToken();

// Whether a text is a well-formed session token (64 hexadecimal characters).
bool ValidSessionToken(const std::string& token);

}  // namespace vardex::plugin
