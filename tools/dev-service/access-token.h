// LiveKit access tokens (HS256 JWTs) for viewers of the development service.
#pragma once

#include <cstdint>
#include <string>

namespace nerla_dev {

// What a viewer's token grants: joining one room to watch, nothing more.
struct ViewerClaims {
	std::string api_key;         // "iss"
	std::string identity;        // "sub"
	std::string name;            // "name"
	std::string room;            // "video"."room"
	std::int64_t not_before = 0; // "nbf", seconds since the epoch
	std::int64_t expires = 0;    // "exp"
};

// Base64url without padding, as JWTs use it.
std::string Base64Url(const std::string &bytes);

// HMAC-SHA-256 of data under key; false only when OpenSSL fails.
bool HmacSha256(const std::string &key, const std::string &data, std::string &mac);

// The signed token, or empty when signing failed.
std::string MintViewerToken(const ViewerClaims &claims, const std::string &api_secret);

// A fresh identity for one admitted request: "viewer-" and 16 hex digits
// from OpenSSL's random generator.
std::string NewViewerIdentity();

} // namespace nerla_dev
