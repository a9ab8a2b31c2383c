// The transfer's ten-second limit against a service that never answers.
#include "api-env.h"
#include "dev-service.h"
#include "nerla-api.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>

TEST(ExchangeTimeout, ServiceThatNeverAnswersGivesLibcurlsTimeoutText)
{
	std::unique_ptr<nerla_dev::DevService> held = StartNeverAnsweringService();
	ASSERT_NE(held, nullptr);
	nerla_dev::DevService &service = *held;
	const int port = service.port();

	NerlaWatchAccess out;
	const auto start = std::chrono::steady_clock::now();
	std::string result = NerlaFaultSentence(
		NerlaFetchWatchAccess("http://127.0.0.1:" + std::to_string(port) + "/meet/hang", "", "Ann", out));
	const auto elapsed = std::chrono::steady_clock::now() - start;
	EXPECT_EQ(result, Text("Nerla.Playout.Failed") + " " + curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
	// Which time-out is configured, not how fast: 10 s, neither 5 nor 30.
	EXPECT_GE(elapsed, std::chrono::seconds(9));
	EXPECT_LE(elapsed, std::chrono::seconds(15));
	EXPECT_EQ(service.Requests().size(), 1u);
	// The destructor must not wait for the held request to end by itself.
}
