/*
 * Builds signed viewer tokens: the claims become JSON, header and payload are each encoded with
 * Base64Url and joined by a dot, HmacSha256 signs that text, and the encoded mac follows after a
 * second dot. When signing fails the result is an empty string, not a token without its signature.
 * The random viewer identity is made separately, for the caller to put into the claims.
 */
#include "access-token.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <random>

namespace nerla_dev {

std::string Base64Url(const std::string &bytes)
{
	static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
	std::string out;
	// Four characters for each started group of three bytes: an upper bound, since the tail is not
	// padded. Four bytes reserve 8 and yield 6.
	out.reserve((bytes.size() + 2) / 3 * 4);
	size_t i = 0;
	for (; i + 2 < bytes.size(); i += 3) {
		std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16 |
				  static_cast<std::uint8_t>(bytes[i + 1]) << 8 |
				  static_cast<std::uint8_t>(bytes[i + 2]);
		out += kAlphabet[v >> 18 & 63];
		out += kAlphabet[v >> 12 & 63];
		out += kAlphabet[v >> 6 & 63];
		out += kAlphabet[v & 63];
	}
	// One byte left over gives two characters, two bytes give three; the missing low bits are
	// zero. "M" (0x4D) gives the indices 19 and 16, so "TQ".
	if (i + 1 == bytes.size()) {
		std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16;
		out += kAlphabet[v >> 18 & 63];
		out += kAlphabet[v >> 12 & 63];
	} else if (i + 2 == bytes.size()) {
		std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16 | static_cast<std::uint8_t>(bytes[i + 1])
										      << 8;
		out += kAlphabet[v >> 18 & 63];
		out += kAlphabet[v >> 12 & 63];
		out += kAlphabet[v >> 6 & 63];
	}
	return out;
}

bool HmacSha256(const std::string &key, const std::string &data, std::string &mac)
{
	unsigned char digest[EVP_MAX_MD_SIZE];
	unsigned int length = 0;
	if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
		  reinterpret_cast<const unsigned char *>(data.data()), data.size(), digest, &length))
		return false;
	// The length is passed because the raw mac may contain zero bytes.
	mac.assign(reinterpret_cast<const char *>(digest), length);
	return true;
}

std::string MintViewerToken(const ViewerClaims &claims, const std::string &api_secret)
{
	using json = nlohmann::ordered_json;
	json video;
	video["roomJoin"] = true;
	video["room"] = claims.room;
	video["canSubscribe"] = true;
	video["canPublish"] = false;
	video["canPublishData"] = false;
	json payload;
	payload["iss"] = claims.api_key;
	payload["sub"] = claims.identity;
	payload["name"] = claims.name;
	payload["nbf"] = claims.not_before;
	payload["exp"] = claims.expires;
	payload["video"] = std::move(video);
	// A name that is not UTF-8 is sent with replacement characters rather
	// than refused: the service admits whatever name the request carries.
	const std::string body = payload.dump(-1, ' ', false, json::error_handler_t::replace);
	// The signature covers the encoded text, so these exact bytes must also open the token.
	const std::string signing_input = Base64Url(R"({"alg":"HS256","typ":"JWT"})") + "." + Base64Url(body);
	std::string mac;
	if (!HmacSha256(api_secret, signing_input, mac))
		return std::string();
	return signing_input + "." + Base64Url(mac);
}

std::string NewViewerIdentity()
{
	unsigned char random[8];
	if (RAND_bytes(random, sizeof(random)) != 1) {
		// Uniqueness, not secrecy, is what an identity needs.
		std::random_device device;
		for (auto &byte : random)
			byte = static_cast<unsigned char>(device());
	}
	static const char kHex[] = "0123456789abcdef";
	std::string identity = "viewer-";
	for (unsigned char byte : random) {
		// High half first: 0xa7 becomes "a7", and eight bytes give 16 digits.
		identity += kHex[byte >> 4];
		identity += kHex[byte & 15];
	}
	return identity;
}

} // namespace nerla_dev
