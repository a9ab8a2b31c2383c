// The access client against services that never stop talking or never
// finish: the answer's size limit and cancelling from another thread.
#include "api-env.h"
#include "dev-service.h"
#include "nerla-api.h"
#include "obs-test-host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

namespace {

// The process's peak resident memory so far, in kB (VmHWM).
long PeakRssKb()
{
	std::ifstream status("/proc/self/status");
	std::string line;
	while (std::getline(status, line))
		if (line.rfind("VmHWM:", 0) == 0)
			return std::stol(line.substr(6));
	return -1;
}

std::unique_ptr<nerla_dev::DevService> StartService(const char *behaviour)
{
	std::vector<nerla_dev::Meeting> meetings;
	std::string error;
	const std::string file = std::string(R"({"meetings":[{"code":"m","token":"t","wsUrl":"ws://x","behaviour":")") +
				 behaviour + R"("}]})";
	if (!nerla_dev::ParseMeetings(file, meetings, error))
		return nullptr;
	auto service = std::make_unique<nerla_dev::DevService>(std::move(meetings));
	if (service->Start(0) <= 0)
		return nullptr;
	return service;
}

std::string LinkTo(const nerla_dev::DevService &service)
{
	return "http://127.0.0.1:" + std::to_string(service.port()) + "/meet/m";
}

TEST(AnswerLimit, EndlessBodyStopsAtTheLimitWithBoundedMemory)
{
	auto service = StartService("endless-body");
	ASSERT_NE(service, nullptr);
	const long before = PeakRssKb();
	ASSERT_GT(before, 0);

	NerlaWatchAccess out;
	EXPECT_EQ(NerlaFaultSentence(NerlaFetchWatchAccess(LinkTo(*service), "", "Ann", out)),
		  Text("Nerla.Playout.BadAnswer"));
	EXPECT_TRUE(out.token.empty());

	// The service would send up to 1 GB; the client keeps at most 4 MiB of it
	// (and libcurl's buffers), so the peak grows by a few MB, never hundreds.
	const long growth = PeakRssKb() - before;
	printf("peak RSS growth over an endless answer: %ld kB\n", growth);
	RecordProperty("peak_rss_growth_kb", static_cast<int>(growth));
	EXPECT_LT(growth, 64 * 1024);
}

TEST(Cancel, SilentOrTricklingServiceReturnsBecauseOfTheCancel)
{
	for (const char *behaviour : {"trickle", "never-answer"}) {
		SCOPED_TRACE(behaviour);
		auto service = StartService(behaviour);
		ASSERT_NE(service, nullptr);
		std::atomic<bool> cancel{false};
		std::atomic<bool> returned{false};
		std::string result;
		std::chrono::steady_clock::time_point ended;
		NerlaWatchAccess out;
		std::thread client([&] {
			result = NerlaFaultSentence(NerlaFetchWatchAccess(LinkTo(*service), "", "Ann", out, &cancel));
			ended = std::chrono::steady_clock::now();
			returned = true;
		});
		ASSERT_TRUE(WaitUntil([&] { return service->Requests().size() == 1; }));
		// Some of the trickle has arrived: the transfer is under way.
		std::this_thread::sleep_for(std::chrono::milliseconds(500));
		EXPECT_FALSE(returned.load());
		const auto asked = std::chrono::steady_clock::now();
		cancel = true;
		client.join();
		EXPECT_EQ(result, Text("Nerla.Playout.Cancelled"));
		printf("%s: returned %lld ms after the cancel\n", behaviour,
		       static_cast<long long>(
			       std::chrono::duration_cast<std::chrono::milliseconds>(ended - asked).count()));
	}
}

TEST(Cancel, UnsetFlagChangesNothing)
{
	auto service = StartService("slow");
	ASSERT_NE(service, nullptr);
	std::atomic<bool> cancel{false};
	NerlaWatchAccess out;
	EXPECT_EQ(NerlaFaultSentence(NerlaFetchWatchAccess(LinkTo(*service), "", "Ann", out, &cancel)), "");
	EXPECT_EQ(out.token, "t");
}

} // namespace
