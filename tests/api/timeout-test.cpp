// The transfer's ten-second limit against a service that never answers.
#include "api-env.h"
#include "dev-service.h"
#include "nerla-api.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

TEST(ExchangeTimeout, ServiceThatNeverAnswersGivesLibcurlsTimeoutText)
{
	std::unique_ptr<nerla_dev::DevService> held = StartNeverAnsweringService();
	ASSERT_NE(held, nullptr);
	nerla_dev::DevService &service = *held;
	const int port = service.port();

	NerlaWatchAccess out;
	std::string result =
		NerlaFetchWatchAccess("http://127.0.0.1:" + std::to_string(port) + "/meet/hang", "", "Ann", out);
	EXPECT_EQ(result, Text("Nerla.Playout.Failed") + " " + curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
	EXPECT_EQ(service.Requests().size(), 1u);
	// The destructor must not wait for the held request to end by itself.
}
