// Several sources driven at once through random interleavings of button
// clicks, settings updates, panel builds from another thread, room events
// raised by the stand-in's server, media on several tracks and destruction
// at random points (also inside a blocking join). Between rounds, at a quiet
// point, every source's flags, status line and panel are checked against
// what its clicks and the room events allow; at the end every joined room
// must have been left or destroyed once and no output may have reached a
// destroyed source.
//
// Bounded by rounds and by time. Environment:
//   NERLA_STRESS_SEED     seed of the random choices (printed; default random)
//   NERLA_STRESS_SECONDS  time budget (default 20, 8 under sanitizers)
//   NERLA_STRESS_ROUNDS   round limit (default 60)
//   NERLA_STRESS_ROUND_MS length of one round of random actions (default 800)
//   NERLA_STRESS_WATCHDOG_SECONDS  time without progress taken for a deadlock
//                         (default 45, 120 under sanitizers)

#include "nerla-background.h"
#include "fixture.h"
#include "output-guard.h"
#include "watchdog.h"

#include <obs.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <thread>

using livekit::TrackKind;
namespace lkt = livekit::testing;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

uint64_t EnvNumber(const char *name, uint64_t fallback)
{
	const char *text = std::getenv(name);
	if (!text || !*text)
		return fallback;
	char *end = nullptr;
	const unsigned long long value = std::strtoull(text, &end, 10);
	return (end && *end == '\0') ? value : fallback;
}

// The links a source can be given. "nowhere" names a meeting the access
// service does not know, so that both connect and refresh fail with its
// sentence; "broken" a room that refuses every join.
enum LinkKind { kFast, kSlow, kBroken, kNowhere, kLinkCount };
constexpr int kRooms = 3; // kFast, kSlow, kBroken have rooms
const char *const kCodes[kLinkCount] = {"fast", "slow", "broken", "nowhere"};
const char *const kRoomNames[kRooms] = {"Fast Room", "Slow Room", "Broken Room"};
const char *const kIdentities[] = {"p0", "p1", "p2", "p3"};
constexpr int kSlots = 4;

std::string RoomUrl(int room)
{
	return std::string("ws://127.0.0.1:7880/stress-") + kCodes[room];
}

enum class ClickBranch { None, Connect, Disconnect, Unknown };

struct Status {
	std::string text;
	int kind = -1;
	bool operator==(const Status &other) const { return text == other.text && kind == other.kind; }
};

std::string Describe(const Status &status)
{
	return "(\"" + status.text + "\", " + std::to_string(status.kind) + ")";
}

// One source and what the clicks on it were. The model fields are written
// by the UI actor only and read at quiet points, when it has stopped.
struct Slot {
	std::shared_mutex use; // shared: a thread uses the source; exclusive: it is destroyed
	obs_source_t *source = nullptr;
	int generation = 0;

	ClickBranch last_click = ClickBranch::None;
	LinkKind connect_link = kFast; // the link at the last connect (or unknown) click
	uint64_t click_seq = 0;
	bool failing_refresh_since_check = false;
	bool refresh_error_shown_at_check = false;
};

struct Snapshot {
	bool connected = false, connecting = false, disconnecting = false, refreshing = false;
	Status status;
	bool has_room = false, has_delegate = false;
	std::string bound, bound_video, bound_audio;
	size_t sources = 0;

	bool Busy() const { return connecting || disconnecting || refreshing; }
	bool operator==(const Snapshot &o) const
	{
		return connected == o.connected && connecting == o.connecting && disconnecting == o.disconnecting &&
		       refreshing == o.refreshing && status == o.status && has_room == o.has_room &&
		       has_delegate == o.has_delegate && bound == o.bound && bound_video == o.bound_video &&
		       bound_audio == o.bound_audio && sources == o.sources;
	}
};

Snapshot Take(nerla_livekit *instance)
{
	std::lock_guard<std::mutex> lock(instance->mutex);
	Snapshot s;
	s.connected = instance->connected.load();
	s.connecting = instance->connecting;
	s.disconnecting = instance->disconnecting;
	s.refreshing = instance->refreshing;
	s.status = {instance->status_text, instance->status_kind};
	s.has_room = instance->room != nullptr;
	s.has_delegate = instance->delegate != nullptr;
	s.bound = instance->bound_identity;
	s.bound_video = instance->bound_video_track;
	s.bound_audio = instance->bound_audio_track;
	s.sources = instance->sources.size();
	return s;
}

// The remote side of one room as the events actor has made it.
struct Remote {
	bool present = false;
	std::set<std::string> tracks;
	bool cam_muted = false;
};

class StressTest : public InstanceTest {
protected:
	void SetUp() override
	{
		InstanceTest::SetUp();
		seed = EnvNumber("NERLA_STRESS_SEED", std::random_device{}());
		seconds = EnvNumber("NERLA_STRESS_SECONDS", kSanitized ? 8 : 20);
		max_rounds = EnvNumber("NERLA_STRESS_ROUNDS", 60);
		round_ms = EnvNumber("NERLA_STRESS_ROUND_MS", 800);
		std::printf("stress: seed %llu, %llu s, at most %llu rounds of %llu ms (NERLA_STRESS_SEED repeats "
			    "the choices)\n",
			    static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seconds),
			    static_cast<unsigned long long>(max_rounds), static_cast<unsigned long long>(round_ms));
		std::fflush(stdout);
	}

	std::string LinkUrl(int link) const { return Link(kCodes[link]); }

	void MakeRooms()
	{
		const std::vector<std::vector<NerlaWatchSource>> offered = {
			{{"p0", "Presenter", true}, {"ghost", "Ghost", false}},
			{{"p1", "Speaker", false}},
			{},
		};
		for (int r = 0; r < kRooms; r++) {
			lkt::RoomConfig config =
				RoomConfigFor(RoomUrl(r), std::string("token-") + kCodes[r], kRoomNames[r]);
			config.join_delay = std::chrono::milliseconds(r == kSlow ? 150 : 0);
			config.join_fails = r == kBroken;
			servers[r] = lkt::registerRoom(config);
			meetings.push_back(RoomMeeting(kCodes[r], config, offered[r]));
		}
		service = std::make_unique<nerla_dev::DevService>(meetings);
		ASSERT_GT(service->Start(0), 0);
	}

public:
	// The actors' actions (RoomEvent, UiAction, SettingsAction, PanelAction)
	// are public so that the test body can hand them to its threads.

	// ---- the remote side (events actor and set-up only)

	void StartMedia(int room, const std::string &identity, const std::string &track)
	{
		if (track == "mic")
			servers[room]->startTone(identity, track, 440.0, identity == "p0" ? 2 : 1);
		else
			servers[room]->startTestPattern(identity, track, 64, 36, 60);
	}

	void Publish(int room, const std::string &identity, const std::string &track)
	{
		servers[room]->publishTrack(identity, track == "mic" ? TrackKind::KIND_AUDIO : TrackKind::KIND_VIDEO,
					    track);
		remotes[room][identity].tracks.insert(track);
		StartMedia(room, identity, track);
	}

	void AddRemote(int room, const std::string &identity, std::mt19937_64 &rng)
	{
		servers[room]->addParticipant(identity, "Person " + identity);
		Remote &remote = remotes[room][identity];
		remote = Remote{};
		remote.present = true;
		if (rng() % 4 != 0)
			Publish(room, identity, "cam");
		if (rng() % 2 == 0)
			Publish(room, identity, "mic");
		if (rng() % 4 == 0)
			Publish(room, identity, "cam2");
	}

	void Populate(std::mt19937_64 &rng)
	{
		for (int room = 0; room < 2; room++)
			for (const char *identity : kIdentities)
				if (rng() % 3 != 0)
					AddRemote(room, identity, rng);
	}

	void RoomEvent(std::mt19937_64 &rng)
	{
		const int room = static_cast<int>(rng() % 2); // the broken room has no clients
		const std::string identity = kIdentities[rng() % 4];
		Remote &remote = remotes[room][identity];
		const int choice = static_cast<int>(rng() % 100);
		if (choice < 20) {
			if (remote.present) {
				servers[room]->removeParticipant(identity);
				remote = Remote{};
			} else {
				AddRemote(room, identity, rng);
			}
		} else if (choice < 50) {
			if (!remote.present)
				return;
			static const char *const tracks[] = {"cam", "mic", "cam2"};
			const std::string track = tracks[rng() % 3];
			if (remote.tracks.count(track)) {
				servers[room]->unpublishTrack(identity, track);
				remote.tracks.erase(track);
			} else {
				Publish(room, identity, track);
			}
		} else if (choice < 60) {
			if (remote.present && remote.tracks.count("cam")) {
				remote.cam_muted = !remote.cam_muted;
				servers[room]->setTrackMuted(identity, "cam", remote.cam_muted);
			}
		} else if (choice < 70) {
			servers[room]->setMetadata("round " + std::to_string(rng() % 1000));
		} else if (choice < 78) {
			servers[room]->raiseReconnecting();
			std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 20));
			servers[room]->raiseReconnected();
		} else if (choice < 85) {
			if (remote.present)
				servers[room]->renameParticipant(identity, "Renamed " + identity);
		} else if (choice < 87) {
			servers[room]->endRoom();
			{
				std::lock_guard<std::mutex> lock(history_mutex);
				ended_at[room].push_back(seq.fetch_add(1) + 1);
			}
			// The server keeps its participants but stops their media; a
			// later join finds them again, with media.
			for (auto &entry : remotes[room])
				for (const std::string &track : entry.second.tracks)
					StartMedia(room, entry.first, track);
		} else {
			if (remote.present && !remote.tracks.empty())
				servers[room]->failSubscription(identity, *remote.tracks.begin(), "stress");
		}
	}

	bool EndedSince(int link, uint64_t since)
	{
		if (link >= kRooms)
			return false;
		std::lock_guard<std::mutex> lock(history_mutex);
		return std::any_of(ended_at[link].begin(), ended_at[link].end(),
				   [&](uint64_t at) { return at > since; });
	}

	// ---- sources

	obs_source_t *NewStressSource(int index)
	{
		Slot &slot = slots[index];
		const std::string name = "stress-" + std::to_string(index) + "-" + std::to_string(slot.generation++);
		obs_source_t *source = obs_source_create("nerla_livekit_source", name.c_str(), nullptr, nullptr);
		EXPECT_NE(source, nullptr);
		output_guard::MarkCreated(source);
		OBSDataAutoRelease settings = obs_source_get_settings(source);
		obs_data_set_string(settings, "participant_name", "Stress");
		slot.last_click = ClickBranch::None;
		slot.failing_refresh_since_check = false;
		slot.refresh_error_shown_at_check = false;
		return source;
	}

	// Settings are touched on the clicking thread only, which plays the
	// host's UI thread (it also runs the UI tasks the module queues): libobs
	// does not lock its data objects.
	void SetLink(obs_source_t *source, int link)
	{
		OBSDataAutoRelease settings = obs_source_get_settings(source);
		obs_data_set_string(settings, "meeting_link", LinkUrl(link).c_str());
	}

	// An empty choice makes the connect worker choose and bind by itself.
	void ClearChoice(obs_source_t *source)
	{
		OBSDataAutoRelease settings = obs_source_get_settings(source);
		obs_data_set_string(settings, "source_identity", "");
	}

	// Releases the slot's source and returns once its Destroy has returned.
	void DestroySlot(int index)
	{
		Slot &slot = slots[index];
		std::unique_lock<std::shared_mutex> lock(slot.use);
		obs_source_t *source = slot.source;
		// Every user of the test's holds the slot lock; libobs's video
		// thread and the module's workers hold a source only for a moment.
		EXPECT_TRUE(ReleaseAndAwaitDestroyed({source})) << "someone else holds the source";
		output_guard::MarkDestroyed(source);
		destroyed_sources.fetch_add(1);
		slot.source = finishing.load() ? nullptr : NewStressSource(index);
	}

	// One UI action: what a user does in the panel.
	void UiAction(std::mt19937_64 &rng)
	{
		host->RunUiTasks();
		const int index = static_cast<int>(rng() % kSlots);
		const int choice = static_cast<int>(rng() % 100);
		if (choice < 6) {
			DestroySlot(index);
			return;
		}
		Slot &slot = slots[index];
		if (choice < 10) {
			// Destroy inside a blocking join.
			size_t joins_before;
			{
				std::shared_lock<std::shared_mutex> use(slot.use);
				SetLink(slot.source, kSlow);
				if (Read(slot.source).button != "connect")
					return;
				joins_before = servers[kSlow]->joins().size();
				if (!ClickAndRecord(slot, kSlow, rng() % 2 == 0))
					return;
			}
			// Until the worker is inside the join (or the click turned out to
			// be a disconnect).
			nerla_livekit *instance = InstanceOf(slot.source);
			WaitUntil(
				[&] {
					return servers[kSlow]->joins().size() > joins_before ||
					       !Take(instance).connecting;
				},
				std::chrono::seconds(5));
			DestroySlot(index);
			return;
		}
		std::shared_lock<std::shared_mutex> use(slot.use);
		if (choice < 60) {
			static const int weights[] = {kFast, kFast, kFast, kSlow, kSlow, kBroken, kNowhere};
			ClickAndRecord(slot, weights[rng() % 7], rng() % 2 == 0);
		} else {
			static const int links[] = {kFast, kSlow, kNowhere};
			const int link = links[rng() % 3];
			SetLink(slot.source, link);
			seq.fetch_add(1);
			if (Click(slot.source, "refresh") && link == kNowhere)
				slot.failing_refresh_since_check = true;
		}
	}

	// Clicks the connect/disconnect button with the link set first, and
	// records which of the two the module did. The panel's button can be
	// out of date by the time of the click (the room ended, a join
	// finished), so the branch is read from the flag or status that the
	// click set; when both are already gone it stays unknown.
	bool ClickAndRecord(Slot &slot, int link, bool clear_choice)
	{
		SetLink(slot.source, link);
		if (clear_choice)
			ClearChoice(slot.source);
		const uint64_t at = seq.fetch_add(1) + 1;
		const std::string name = Read(slot.source).button;
		if (!Click(slot.source, name.c_str()))
			return false;
		nerla_livekit *instance = InstanceOf(slot.source);
		ClickBranch branch = ClickBranch::Unknown;
		{
			std::lock_guard<std::mutex> lock(instance->mutex);
			if (instance->connecting ||
			    instance->status_text == obs_module_text("Nerla.Playout.Connecting"))
				branch = ClickBranch::Connect;
			else if (instance->disconnecting ||
				 instance->status_text == obs_module_text("Nerla.Playout.Disconnecting"))
				branch = ClickBranch::Disconnect;
		}
		slot.last_click = branch;
		slot.connect_link = static_cast<LinkKind>(link);
		slot.click_seq = at;
		slot.refresh_error_shown_at_check = false;
		return true;
	}

	void SettingsAction(std::mt19937_64 &rng)
	{
		Slot &slot = slots[rng() % kSlots];
		static const char *const choices[] = {"p0", "p1", "p2", "p3", "p0", "p1", "p3", "", "nobody", "ghost"};
		std::shared_lock<std::shared_mutex> use(slot.use);
		// Update itself, as libobs calls it: with video off, obs_source_update
		// defers the call to a video thread that this host does not run.
		OBSDataAutoRelease settings = obs_data_create();
		obs_data_set_string(settings, "source_identity", choices[rng() % 10]);
		NerlaUpdate(InstanceOf(slot.source), settings);
	}

	void PanelAction(std::mt19937_64 &rng)
	{
		Slot &slot = slots[rng() % kSlots];
		std::shared_lock<std::shared_mutex> use(slot.use);
		const Panel panel = Read(slot.source);
		EXPECT_FALSE(panel.items.empty());
		const bool connected = Connected(slot.source);
		(void)connected;
	}

protected:
	// ---- quiet points

	// Waits until no worker of any source runs, then checks every source.
	void CheckQuietPoint(int round)
	{
		SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(seed));
		const auto limit = std::chrono::seconds(kSanitized ? 60 : 20);
		for (int i = 0; i < kSlots; i++) {
			if (!WaitUntil(
				    [&] {
					    watchdog->Kick();
					    return Idle(slots[i].source);
				    },
				    limit)) {
				Watchdog::DumpAllStacks();
				FAIL() << "source " << i << " stays busy: a worker never ended";
			}
		}
		for (int i = 0; i < kSlots; i++)
			CheckSource(i);
	}

	void CheckSource(int index)
	{
		Slot &slot = slots[index];
		SCOPED_TRACE("source " + std::to_string(index));
		nerla_livekit *instance = InstanceOf(slot.source);

		// Room events still queued (an ended room's disconnection, say) may
		// land a moment later; the panel is compared with a state that held
		// both before and after it was built.
		Snapshot s;
		Panel panel;
		bool stable = false;
		for (int attempt = 0; attempt < 200 && !stable; attempt++) {
			s = Take(instance);
			panel = Read(slot.source);
			stable = !s.Busy() && Take(instance) == s;
			if (!stable)
				std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
		ASSERT_TRUE(stable) << "the state kept changing with nothing going on";

		// The panel shows the record.
		EXPECT_EQ(panel.button, s.connected ? "disconnect" : "connect");
		EXPECT_EQ(panel.button_text,
			  obs_module_text(s.connected ? "Nerla.Playout.Disconnect" : "Nerla.Playout.Connect"));
		EXPECT_TRUE(panel.button_enabled);
		EXPECT_EQ(panel.list_enabled, s.connected);
		EXPECT_EQ(panel.refresh_enabled, s.connected);
		EXPECT_EQ((Status{panel.status, panel.status_kind}), s.status);
		ASSERT_FALSE(panel.items.empty());
		EXPECT_EQ(panel.items[0], std::make_pair(std::string(), std::string()));
		// A saved choice that is not among the sources stays listed, last.
		ASSERT_GE(panel.items.size(), s.sources + 1);
		ASSERT_LE(panel.items.size(), s.sources + 2);
		if (panel.items.size() == s.sources + 2) {
			const std::string offline = std::string(" ") + obs_module_text("Nerla.Playout.Offline");
			const std::string &label = panel.items.back().first;
			EXPECT_EQ(label, panel.items.back().second + offline);
		}
		EXPECT_EQ(Connected(slot.source), s.connected);

		// A binding needs a room; a connection has room and delegate.
		if (!s.bound.empty())
			EXPECT_TRUE(s.has_room);
		if (s.connected) {
			EXPECT_TRUE(s.has_room);
			EXPECT_TRUE(s.has_delegate);
		}
		if (!s.connected && slot.last_click == ClickBranch::Disconnect) {
			EXPECT_FALSE(s.has_room);
			EXPECT_EQ(s.sources, 0u);
			EXPECT_TRUE(s.bound.empty());
		}

		// The status line, from the clicks and the room events since.
		const bool refresh_error = slot.failing_refresh_since_check || slot.refresh_error_shown_at_check;
		const Status disconnected{obs_module_text("Nerla.Playout.Disconnected"), 2};
		const Status room_failed{obs_module_text("Nerla.Playout.RoomFailed"), 2};
		std::vector<Status> allowed;
		if (refresh_error)
			allowed.push_back(access_error);
		const bool may_have_connected =
			slot.last_click == ClickBranch::Connect || slot.last_click == ClickBranch::Unknown;
		const int link = slot.connect_link;
		if (s.connected) {
			EXPECT_TRUE(may_have_connected && (link == kFast || link == kSlow))
				<< "connected, but the last click cannot have joined a room";
			if (link < kRooms)
				allowed.push_back({std::string(obs_module_text("Nerla.Playout.Connected")) + " " +
							   kRoomNames[link],
						   3});
			if (!s.bound_video.empty() && link < kRooms)
				EXPECT_TRUE(servers[link]->hasVideoCallback(s.bound, s.bound_video))
					<< "bound to '" << s.bound << "' but no video callback installed";
		} else {
			if (slot.last_click != ClickBranch::Connect)
				allowed.push_back(disconnected);
			if (may_have_connected) {
				if (link == kNowhere)
					allowed.push_back(access_error);
				if (link == kBroken)
					allowed.push_back(room_failed);
				if ((link == kFast || link == kSlow) && EndedSince(link, slot.click_seq)) {
					allowed.push_back(disconnected);
					allowed.push_back(room_failed);
				}
			}
		}
		std::string expected;
		for (const Status &a : allowed)
			expected += Describe(a) + " ";
		EXPECT_NE(std::find(allowed.begin(), allowed.end(), s.status), allowed.end())
			<< "status " << Describe(s.status) << " (connected " << s.connected << ", last click "
			<< static_cast<int>(slot.last_click) << " with link " << kCodes[link]
			<< "), allowed: " << expected;

		slot.failing_refresh_since_check = false;
		slot.refresh_error_shown_at_check = s.status == access_error;
		if (std::getenv("NERLA_STRESS_LOG"))
			std::printf(
				"check: source %d connected %d link %s bound '%s' video '%s' status %s delivered %llu\n",
				index, s.connected, kCodes[link], s.bound.c_str(), s.bound_video.c_str(),
				Describe(s.status).c_str(),
				static_cast<unsigned long long>(link < kRooms ? servers[link]->videoFramesDelivered()
									      : 0));
	}

	uint64_t seed = 0, seconds = 0, max_rounds = 0, round_ms = 0;
	std::array<std::shared_ptr<lkt::ServerRoom>, kRooms> servers;
	std::array<std::map<std::string, Remote>, kRooms> remotes;
	std::array<Slot, kSlots> slots;
	Status access_error;

	std::atomic<uint64_t> seq{0};
	std::mutex history_mutex;
	std::array<std::vector<uint64_t>, kRooms> ended_at;
	std::atomic<uint64_t> destroyed_sources{0};
	std::atomic<bool> finishing{false};
	std::unique_ptr<Watchdog> watchdog;
};

TEST_F(StressTest, RandomInterleavingsKeepStateConsistentAndLeaveEveryRoomOnce)
{
	SCOPED_TRACE("seed " + std::to_string(seed) + " (NERLA_STRESS_SEED)");
	const auto watchdog_limit =
		std::chrono::seconds(EnvNumber("NERLA_STRESS_WATCHDOG_SECONDS", kSanitized ? 120 : 45));
	watchdog = std::make_unique<Watchdog>(watchdog_limit, "stress seed " + std::to_string(seed));
	MakeRooms();
	std::mt19937_64 setup_rng(seed);
	Populate(setup_rng);

	// The sentence of a failed access request, as the module shows it.
	{
		obs_source_t *probe = obs_source_create("nerla_livekit_source", "probe", nullptr, nullptr);
		output_guard::MarkCreated(probe);
		{
			OBSDataAutoRelease settings = obs_source_get_settings(probe);
			obs_data_set_string(settings, "participant_name", "Stress");
		}
		SetLink(probe, kNowhere);
		ASSERT_TRUE(Click(probe, "connect"));
		ASSERT_TRUE(WaitUntil([&] { return Idle(probe); }));
		const Snapshot s = Take(InstanceOf(probe));
		access_error = s.status;
		ASSERT_TRUE(ReleaseAndAwaitDestroyed({probe}));
		output_guard::MarkDestroyed(probe);
		ASSERT_EQ(access_error.kind, 2);
		ASSERT_FALSE(access_error.text.empty());
		ASSERT_NE(access_error.text, obs_module_text("Nerla.Playout.Disconnected"));
	}

	for (int i = 0; i < kSlots; i++)
		slots[i].source = NewStressSource(i);

	const auto start = std::chrono::steady_clock::now();
	const auto budget = std::chrono::seconds(seconds);
	uint64_t rounds = 0;
	while (rounds < max_rounds && std::chrono::steady_clock::now() - start < budget) {
		std::atomic<bool> stop{false};
		// Rounds alternate between storms of actions and calmer spells in
		// which connections live long enough for media to flow.
		static const int tempos[] = {1, 5, 25};
		const int tempo = tempos[std::mt19937_64(seed + rounds)() % 3];
		auto actor = [&](uint64_t stream, void (StressTest::*action)(std::mt19937_64 &), int pause_ms) {
			return std::thread([this, &stop, stream, action, pause_ms, rounds] {
				std::mt19937_64 rng(seed ^ (rounds * 7919 + stream * 104729));
				for (int ops = 0; ops < 400 && !stop.load(); ops++) {
					(this->*action)(rng);
					watchdog->Kick();
					std::this_thread::sleep_for(
						std::chrono::milliseconds(rng() % static_cast<uint64_t>(pause_ms)));
				}
			});
		};
		std::vector<std::thread> actors;
		actors.push_back(actor(1, &StressTest::UiAction, 30 * tempo));
		actors.push_back(actor(2, &StressTest::SettingsAction, 20 * tempo));
		actors.push_back(actor(3, &StressTest::PanelAction, 15 * tempo));
		actors.push_back(actor(4, &StressTest::RoomEvent, 25 * tempo));
		std::this_thread::sleep_for(std::chrono::milliseconds(round_ms));
		stop.store(true);
		for (std::thread &t : actors)
			t.join();
		CheckQuietPoint(static_cast<int>(rounds));
		rounds++;
		if (HasFatalFailure() || ::testing::Test::HasFailure())
			break;
	}
	std::printf("stress: %llu rounds, %llu sources destroyed, %llu video and %llu audio outputs\n",
		    static_cast<unsigned long long>(rounds), static_cast<unsigned long long>(destroyed_sources.load()),
		    static_cast<unsigned long long>(output_guard::VideoFramesPassed()),
		    static_cast<unsigned long long>(output_guard::AudioFramesPassed()));

	// Everything goes, with the rooms' media still running.
	finishing.store(true);
	for (int i = 0; i < kSlots; i++)
		DestroySlot(i);
	watchdog->Kick();

	EXPECT_EQ(output_guard::LateOutputs(), 0u) << output_guard::FirstLateOutput();
	const uint64_t video_after = output_guard::VideoFramesPassed();
	const uint64_t audio_after = output_guard::AudioFramesPassed();
	std::this_thread::sleep_for(std::chrono::milliseconds(200));
	EXPECT_EQ(output_guard::VideoFramesPassed(), video_after) << "video output with no source left";
	EXPECT_EQ(output_guard::AudioFramesPassed(), audio_after) << "audio output with no source left";
	EXPECT_EQ(output_guard::LateOutputs(), 0u) << output_guard::FirstLateOutput();

	// Every room the module joined was destroyed once, every leave was the
	// client's own, and no client is still joined or holds a callback. The
	// leaves run in the background and log once their room is gone.
	ASSERT_TRUE(NerlaFinishBackground(std::chrono::seconds(30)));
	int destroyed = 0;
	size_t disconnects = 0;
	for (int r = 0; r < kRooms; r++) {
		SCOPED_TRACE(kRoomNames[r]);
		EXPECT_EQ(servers[r]->joinedClients(), 0);
		destroyed += servers[r]->clientsDestroyed();
		for (livekit::DisconnectReason reason : servers[r]->clientDisconnects())
			EXPECT_EQ(reason, livekit::DisconnectReason::ClientInitiated);
		disconnects += servers[r]->clientDisconnects().size();
		for (const char *identity : kIdentities)
			for (const char *track : {"cam", "cam2", "mic"}) {
				EXPECT_FALSE(servers[r]->hasVideoCallback(identity, track)) << identity << "/" << track;
				EXPECT_FALSE(servers[r]->hasAudioCallback(identity, track)) << identity << "/" << track;
			}
	}
	const size_t joined = host->CountContaining("nerla-livekit: joined room '");
	EXPECT_EQ(static_cast<size_t>(destroyed), joined);
	EXPECT_EQ(disconnects, host->Count("nerla-livekit: left the room"));
	EXPECT_LE(disconnects, joined);

	// The run did what it is for.
	EXPECT_GT(joined, 0u);
	EXPECT_GT(destroyed_sources.load(), 0u);
	EXPECT_GT(output_guard::VideoFramesPassed(), 0u);
	std::printf("stress: %zu joins, %zu leaves, %zu bindings, %zu rate reports\n", joined, disconnects,
		    host->CountContaining("nerla-livekit: bound '"), host->CountContaining(" video/s ("));
	if (std::getenv("NERLA_STRESS_LOG"))
		for (const std::string &line : host->Lines())
			std::printf("%s\n", line.c_str());
	watchdog.reset();
}

} // namespace
