// The access client asking service hosts that this machine can
// serve or cannot resolve: the development host is a name under .localhost,
// which libcurl resolves to loopback itself, and the production host lies
// under .invalid, which never resolves.
#include "api-env.h"
#include "dev-service.h"
#include "nerla-api.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

// The hosts this binary was configured with, in place of the build's.
const NerlaServiceHosts kTestHosts{NERLA_PRODUCTION_HOST, NERLA_DEVELOPMENT_HOST};

struct CurlDeleter {
	void operator()(CURL *curl) const { curl_easy_cleanup(curl); }
};

// Set by tests/livekit/netns-run inside the namespace it makes.
bool InOwnNetworkNamespace()
{
	const char *flag = std::getenv("NERLA_NETNS");
	return flag && std::string(flag) == "1";
}

TEST(ServiceHosts, UnresolvableHostGivesLibcurlsText)
{
	// The name would go to this machine's resolver and on to its network.
	if (!InOwnNetworkNamespace())
		GTEST_SKIP() << "run in a network namespace of its own (ctest does, through netns-run)";
	NerlaWatchAccess out;
	EXPECT_EQ(NerlaFaultSentence(NerlaFetchWatchAccess("https://" NERLA_PRODUCTION_HOST "/meet/abc", "", "Ann", out,
							   nullptr, kTestHosts)),
		  Text("Nerla.Playout.Failed") + " " + curl_easy_strerror(CURLE_COULDNT_RESOLVE_HOST));
}

TEST(ServiceHosts, SelfSignedCertificateIsRefused)
{
	nerla_dev::ServiceOptions options;
	options.cert_path = NERLA_TEST_TLS_CERT;
	options.key_path = NERLA_TEST_TLS_KEY;
	nerla_dev::DevService service({}, options);
	// The service URL carries no port, so only 443 will do; a namespace of
	// the test's own leaves it free.
	if (service.Start(443) != 443)
		GTEST_SKIP() << "cannot listen on 127.0.0.1 port 443 here"
			     << (InOwnNetworkNamespace() ? "" : " (ctest runs this in a network namespace of its own)");

	// The same name and server, trusting this one certificate: the server
	// is reachable, so a refusal below can only come from verification.
	std::unique_ptr<CURL, CurlDeleter> probe(curl_easy_init());
	ASSERT_TRUE(probe);
	curl_easy_setopt(probe.get(), CURLOPT_URL, "https://" NERLA_DEVELOPMENT_HOST "/api/conferencing/monitor");
	curl_easy_setopt(probe.get(), CURLOPT_POSTFIELDS, "{}");
	curl_easy_setopt(probe.get(), CURLOPT_CAINFO, NERLA_TEST_TLS_CERT);
	curl_easy_setopt(probe.get(), CURLOPT_WRITEFUNCTION, &NerlaWriteBody);
	std::string ignored;
	curl_easy_setopt(probe.get(), CURLOPT_WRITEDATA, &ignored);
	ASSERT_EQ(curl_easy_perform(probe.get()), CURLE_OK);
	ASSERT_EQ(service.Requests().size(), 1u);

	// The link names another port and http; the request goes to https on 443.
	NerlaWatchAccess out;
	EXPECT_EQ(NerlaFaultSentence(NerlaFetchWatchAccess("http://" NERLA_DEVELOPMENT_HOST ":8443/meet/abc", "", "Ann",
							   out, nullptr, kTestHosts)),
		  Text("Nerla.Playout.Failed") + " " + curl_easy_strerror(CURLE_PEER_FAILED_VERIFICATION));
	EXPECT_EQ(service.Requests().size(), 1u);
}

} // namespace
