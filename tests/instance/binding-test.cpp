// The source list, the room event handlers, binding and the media path, with
// real libobs, a real access service on loopback and stand-in rooms.

#include "fixture.h"

#include <algorithm>
#include <ostream>
#include <thread>

using livekit::TrackKind;
using livekit::testing::ServerRoom;

namespace {

struct RoomParticipant {
	std::string identity;
	std::string name;
	std::vector<TrackKind> tracks;
};

// The counter runs over both kinds of a participant's tracks, so {video, audio} becomes "camera0"
// and "microphone1", while a lone audio track is "microphone0". The tests below look tracks up by
// these names, so changing the order of a tracks list changes the names too. It also works on a
// room already connected to, where the additions arrive as events.
void Populate(ServerRoom &room, const std::vector<RoomParticipant> &participants)
{
	for (const RoomParticipant &p : participants) {
		room.addParticipant(p.identity, p.name);
		int n = 0;
		for (TrackKind kind : p.tracks)
			room.publishTrack(p.identity, kind,
					  (kind == TrackKind::KIND_VIDEO ? "camera" : "microphone") +
						  std::to_string(n++));
	}
}

// Puts a whole list into one string, so that order, labels and presence are compared at once. Each
// row ends in a space, which the expected texts must carry; an empty list gives an empty text. It
// takes no lock, so a caller passing instance->sources directly holds the instance's mutex.
std::string Describe(const std::vector<SourceEntry> &rows)
{
	std::string out;
	for (const SourceEntry &row : rows)
		out += row.identity + "=" + row.label + (row.online ? "+" : "-") + " ";
	return out;
}

} // namespace

// The offered rows are identity, name and the service's own online flag. The participants in
// present are in the room before the source connects.
struct MergeCase {
	const char *what;
	std::vector<NerlaWatchSource> offered;
	std::vector<RoomParticipant> present;
	const char *expected; // identity=label and + for online, - for offline
};

using SourceListTest = InstanceCaseTest<MergeCase>;

// The room is filled before the connect and the list is read once, without waiting, so the merge
// has to be finished when ConnectNow returns.
TEST_P(SourceListTest, MergesServiceRowsWithRoomParticipants)
{
	const MergeCase &c = GetParam();
	MakeRoom(c.offered);
	Populate(*room, c.present);
	obs_source_t *source = NewSource();
	ConnectNow(source);
	ASSERT_TRUE(InstanceOf(source)->connected.load());
	EXPECT_EQ(Describe(Sources(source)), c.expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
	Merge, SourceListTest,
	::testing::Values(MergeCase{"room only: video publishers listed, audio-only not",
				    {},
				    {{"cam", "Camera Person", {TrackKind::KIND_VIDEO}},
				     {"mic", "Voice", {TrackKind::KIND_AUDIO}}},
				    "cam=Camera Person+ "},
			  MergeCase{"a present service row turns online, even without video, and is not repeated",
				    {{"guest", "Guest One", false}},
				    {{"guest", "Other Name", {TrackKind::KIND_AUDIO}}},
				    "guest=Guest One+ "},
			  MergeCase{"an empty display name is labelled with the identity",
				    {},
				    {{"anon-7", "", {TrackKind::KIND_VIDEO}}},
				    "anon-7=anon-7+ "},
			  MergeCase{"identities differing in case do not match",
				    {{"Alice", "Alice (service)", false}},
				    {{"alice", "alice", {TrackKind::KIND_VIDEO}}},
				    "Alice=Alice (service)- alice=alice+ "},
			  MergeCase{"of a repeated service identity only the first row turns online",
				    {{"dup", "First", false}, {"dup", "Second", false}},
				    {{"dup", "Dup", {TrackKind::KIND_VIDEO}}},
				    "dup=First+ dup=Second- "},
			  MergeCase{"presence only raises: an absent row the service calls online stays online",
				    {{"away", "Away", true}, {"off", "Off", false}},
				    {},
				    "away=Away+ off=Off- "},
			  MergeCase{
				  "service rows first, in service order, then room-only publishers",
				  {{"s2", "Second", false}, {"s1", "First", true}},
				  {{"r1", "Room One", {TrackKind::KIND_AUDIO, TrackKind::KIND_VIDEO}}, {"s2", "", {}}},
				  "s2=Second+ s1=First+ r1=Room One+ "}),
	[](const ::testing::TestParamInfo<MergeCase> &info) { return "case" + std::to_string(info.index); });

TEST_F(InstanceTest, RebuildWithoutRoomLeavesListAlone)
{
	obs_source_t *source = NewSource();
	nerla_livekit *instance = InstanceOf(source);
	// The rebuild is called with the instance's mutex held, as it works on the lists that the
	// mutex guards.
	std::lock_guard<std::mutex> lock(instance->mutex);
	instance->sources = {{"kept", "Kept", true}};
	// Deliberately different from the current list: a rebuild that went ahead without a room would
	// replace "kept" with "other", or empty the list.
	instance->watch_sources = {{"other", "Other", true}};
	NerlaRebuildSources(instance);
	ASSERT_EQ(instance->sources.size(), 1u);
	EXPECT_EQ(instance->sources[0].identity, "kept");
}

// Shows how the two origins of a row differ when someone leaves: "host" came from the service and
// stays as an offline row, "guest" came only from the room and disappears. On the return the row
// takes the new display name.
TEST_F(InstanceTest, ParticipantThatLeavesAndComesBack)
{
	MakeRoom({{"host", "Host", false}});
	Populate(*room, {{"host", "Host", {TrackKind::KIND_VIDEO}}, {"guest", "Guest", {TrackKind::KIND_VIDEO}}});
	obs_source_t *source = NewSource();
	ConnectNow(source);
	ASSERT_EQ(Describe(Sources(source)), "host=Host+ guest=Guest+ ");

	room->removeParticipant("guest");
	room->removeParticipant("host");
	// Removals are handled on the room's event thread, so the list is polled. Waiting for the
	// final text covers both departures, whatever lists are seen in between.
	ASSERT_TRUE(WaitUntil([&] { return Describe(Sources(source)) == "host=Host- "; })) << Describe(Sources(source));

	Populate(*room, {{"guest", "Guest Again", {TrackKind::KIND_VIDEO}}});
	EXPECT_TRUE(WaitUntil([&] { return Describe(Sources(source)) == "host=Host- guest=Guest Again+ "; }))
		<< Describe(Sources(source));
}

// OBS 29 recreates every widget of an open dialog on a refresh, closing a
// drop-down under the pointer: only an event that changes what the panel
// shows asks for one.
TEST_F(InstanceTest, OnlyEventsThatChangeTheListRefreshThePanel)
{
	MakeRoom({});
	obs_source_t *source = NewSource();
	TrackPanelRefreshes(source);
	ConnectNow(source);
	// Connecting asks for one refresh itself; the counts below go on from this 1.
	ASSERT_EQ(panel_refreshes.load(), 1);
	// Only what is shown is subscribed, and nothing is: a failed
	// subscription of the track published last, once logged, says that
	// everything raised before it was handled, as events come in order.
	auto handled = [&](const std::string &track) {
		// The track's name doubles as the error text, so each marker waits for a line of its own:
		// "failed: marker2" is not satisfied by the earlier "failed: marker".
		room->failSubscription("p", track, track);
		return host->WaitForLine([&](const std::string &l) { return l.find("' failed: " + track) != l.npos; });
	};

	room->addParticipant("p", "P"); // no video: not listed
	room->setMetadata("m1");
	room->publishTrack("p", TrackKind::KIND_AUDIO, "mic");
	room->setTrackMuted("p", "mic", true);
	room->failSubscription("p", "mic", "no codec");
	room->publishTrack("p", TrackKind::KIND_AUDIO, "marker");
	ASSERT_TRUE(handled("marker"));
	// The six events above were all handled and none changed a row, so the count still stands at
	// the connect's 1.
	EXPECT_EQ(panel_refreshes.load(), 1);
	EXPECT_EQ(host->CountContaining(" of 'p' failed: no codec"), 1u);
	EXPECT_TRUE(Sources(source).empty());

	// Each change of the rows: one refresh.
	room->publishTrack("p", TrackKind::KIND_VIDEO, "cam");
	// The first video track puts "p" on the list, which makes the second refresh. The failed
	// subscription raised by the marker adds none.
	ASSERT_TRUE(handled("cam"));
	EXPECT_EQ(Describe(Sources(source)), "p=P+ ");
	EXPECT_EQ(panel_refreshes.load(), 2);
	// A rename shows with the next rebuild, here the metadata's.
	room->renameParticipant("p", "Renamed");
	room->setMetadata("m2");
	room->publishTrack("p", TrackKind::KIND_AUDIO, "marker2");
	ASSERT_TRUE(handled("marker2"));
	EXPECT_EQ(Describe(Sources(source)), "p=Renamed+ ");
	EXPECT_EQ(panel_refreshes.load(), 3);
	// Without its only video track "p" is no longer listed. An empty list does not yet prove that
	// the refresh was asked for, so the count is waited for separately.
	room->unpublishTrack("p", "cam");
	ASSERT_TRUE(WaitUntil([&] { return Sources(source).empty(); }));
	EXPECT_TRUE(WaitUntil([&] { return panel_refreshes.load() == 4; })) << panel_refreshes.load();
}

TEST_F(InstanceTest, ServerEndingTheRoomKeepsRoomListAndBinding)
{
	MakeRoom({});
	Populate(*room, {{"p", "P", {TrackKind::KIND_VIDEO, TrackKind::KIND_AUDIO}}});
	obs_source_t *source = NewSource();
	ConnectNow(source);
	nerla_livekit *instance = InstanceOf(source);
	// Nobody was chosen in this test: connecting bound the one participant who publishes video.
	ASSERT_EQ(instance->bound_identity, "p");
	const uint64_t blanks = Outputs().video_blanks.load();

	room->endRoom();
	ASSERT_TRUE(host->WaitForLine([](const std::string &l) { return l == "nerla-livekit: room disconnected"; }));
	EXPECT_FALSE(instance->connected.load());
	EXPECT_GT(Outputs().video_blanks.load(), blanks); // no frozen picture
	// Taken only after the log line was seen. The event handlers need this mutex to do their work,
	// so waiting for them while holding it could block them until the wait runs out.
	std::lock_guard<std::mutex> lock(instance->mutex);
	EXPECT_EQ(instance->status_text, "Nerla.Playout.Disconnected");
	EXPECT_EQ(instance->status_kind, 2);
	EXPECT_NE(instance->room, nullptr);
	EXPECT_NE(instance->delegate, nullptr);
	EXPECT_EQ(Describe(instance->sources), "p=P+ ");
	EXPECT_EQ(instance->bound_identity, "p");
	EXPECT_EQ(instance->bound_video_name, "camera0");
	// rfind with position 0 is a prefix test. The track is remembered by its sid, which starts
	// with "TR_", while the published name is kept apart in bound_video_name.
	EXPECT_EQ(instance->bound_video_track.rfind("TR_", 0), 0u) << "the key is the sid";
}

// The first half takes a real subscription through the room: "p" is bound while publishing
// nothing, and the track that appears later is subscribed because of that binding. The second half
// calls the handlers directly with events that hold almost nothing.
TEST_F(InstanceTest, SubscriptionLogLines)
{
	MakeRoom({});
	Populate(*room, {{"p", "P", {}}});
	obs_source_t *source = NewSource();
	ConnectNow(source);
	// Bound, so subscribed: only what is shown is.
	OBSDataAutoRelease settings = obs_data_create();
	obs_data_set_string(settings, "source_identity", "p");
	NerlaUpdate(InstanceOf(source), settings);
	room->publishTrack("p", TrackKind::KIND_VIDEO, "cam");
	EXPECT_TRUE(host->WaitForLine(
		[](const std::string &l) { return l == "nerla-livekit: subscribed to 'cam' of 'p'"; }));

	livekit::Room &any_room = *InstanceOf(source)->room;
	// A second delegate on the same instance, so that the handlers can be called on this thread
	// and their log lines counted straight away, without waiting.
	NerlaRoomDelegate delegate(InstanceOf(source), NerlaStartRejoin);
	delegate.onTrackSubscribed(any_room, livekit::TrackSubscribedEvent{});
	livekit::TrackSubscriptionFailedEvent failed;
	failed.track_sid = "TR_9";
	failed.error = "timed out";
	delegate.onTrackSubscriptionFailed(any_room, failed);
	// A default event names neither track nor participant, and a question mark stands in for each.
	// The failure does carry a sid, so that is logged for the track and only the participant is
	// unknown.
	EXPECT_EQ(host->Count("nerla-livekit: subscribed to '?' of '?'"), 1u);
	EXPECT_EQ(host->Count("nerla-livekit: subscription to TR_9 of '?' failed: timed out"), 1u);
}

// ---------------------------------------------------------------------------
// Binding

class BindingTest : public InstanceTest {
protected:
	// Makes a choice the way a change of settings does, through NerlaUpdate, and waits until it is
	// applied, so that callers can check the result at once. A failed assertion in here leaves
	// only this helper; the calling test goes on.
	void Bind(obs_source_t *source, const char *identity)
	{
		OBSDataAutoRelease settings = obs_data_create();
		obs_data_set_string(settings, "source_identity", identity);
		NerlaUpdate(InstanceOf(source), settings);
		ASSERT_TRUE(ChoiceApplied(source));
	}
	// Counts the binding lines of whatever participant, so an unchanged number between two points
	// means that nothing was bound anew.
	size_t BoundLines() const { return host->CountContaining("nerla-livekit: bound '"); }
};

// Two tracks of each kind are published with the kinds interleaved, audio first. This shows that
// the first video and the first audio are picked independently of each other, and that the second
// of each gets no callback.
TEST_F(BindingTest, FirstVideoAndFirstAudioPublicationWin)
{
	MakeRoom({});
	room->addParticipant("p", "P");
	room->publishTrack("p", TrackKind::KIND_AUDIO, "mic-a");
	room->publishTrack("p", TrackKind::KIND_VIDEO, "cam-a");
	room->publishTrack("p", TrackKind::KIND_VIDEO, "cam-b");
	room->publishTrack("p", TrackKind::KIND_AUDIO, "mic-b");
	obs_source_t *source = NewSource();
	ConnectNow(source);
	EXPECT_EQ(host->Count("nerla-livekit: bound 'p' (video 'cam-a', audio 'mic-a')"), 1u);
	// The binding line names the identity "p", this one the display name "P". It goes with a
	// participant the source picked by itself; a connect with a saved choice is expected to write
	// none.
	EXPECT_EQ(host->Count("nerla-livekit: showing 'P'"), 1u);
	EXPECT_TRUE(room->hasVideoCallback("p", "cam-a"));
	EXPECT_TRUE(room->hasAudioCallback("p", "mic-a"));
	EXPECT_FALSE(room->hasVideoCallback("p", "cam-b"));
	EXPECT_FALSE(room->hasAudioCallback("p", "mic-b"));
}

// An identity that is not in the room leaves bound_identity empty, so a second update with the
// same value is a fresh attempt and warns again. Once someone is bound, repeating their identity
// does nothing, as a later test checks.
TEST_F(BindingTest, AbsentParticipantWarnsAndALaterUpdateRetries)
{
	MakeRoom({});
	obs_source_t *source = NewSource();
	ConnectNow(source);
	const std::string warning = "nerla-livekit: 'late' is not in the room yet, nothing bound";
	Bind(source, "late");
	EXPECT_EQ(host->Count(warning), 1u);
	EXPECT_EQ(InstanceOf(source)->bound_identity, "");
	Bind(source, "late");
	EXPECT_EQ(host->Count(warning), 2u);

	// The arrival alone can bind a choice that was kept, as the next test shows. Either the events
	// or the update after them may therefore write the line with 'camera0', and it has to appear
	// exactly once.
	Populate(*room, {{"late", "Late", {TrackKind::KIND_VIDEO}}});
	Bind(source, "late");
	EXPECT_EQ(host->Count("nerla-livekit: bound 'late' (video 'camera0', audio '')"), 1u);
	EXPECT_TRUE(room->hasVideoCallback("late", "camera0"));
}

TEST_F(BindingTest, AChoiceOfAnAbsentParticipantIsBoundWhenTheyJoinAndPublish)
{
	MakeRoom({});
	// The other participant offers video under the same track name, "cam", that "late" uses
	// further down. The callback checks can thus tell whose track was bound, and a source that
	// fell back on whoever is present would be noticed.
	room->addParticipant("other", "Other");
	room->publishTrack("other", TrackKind::KIND_VIDEO, "cam");
	obs_source_t *source = NewSource();
	nerla_livekit *instance = InstanceOf(source);
	// As a Connect with "late" saved.
	NerlaConnectWorker(instance, Link(), "", "Producer", "late", instance->connect_run);
	ASSERT_TRUE(instance->connected.load());
	EXPECT_EQ(host->Count("nerla-livekit: 'late' is not in the room yet, nothing bound"), 1u);
	EXPECT_EQ(host->CountContaining("nerla-livekit: showing"), 0u); // the choice is kept, not replaced
	EXPECT_FALSE(room->hasVideoCallback("other", "cam"));

	// Each step is waited for before the next one, because the binding grows with the events: on
	// joining it has no tracks, then the video is added, then the audio, and each change writes a
	// new line.
	room->addParticipant("late", "Late");
	ASSERT_TRUE(host->WaitForLine(
		[](const std::string &l) { return l == "nerla-livekit: bound 'late' (video '', audio '')"; }));
	room->publishTrack("late", TrackKind::KIND_VIDEO, "cam");
	ASSERT_TRUE(host->WaitForLine(
		[](const std::string &l) { return l == "nerla-livekit: bound 'late' (video 'cam', audio '')"; }));
	EXPECT_TRUE(room->hasVideoCallback("late", "cam"));
	room->publishTrack("late", TrackKind::KIND_AUDIO, "mic");
	ASSERT_TRUE(host->WaitForLine(
		[](const std::string &l) { return l == "nerla-livekit: bound 'late' (video 'cam', audio 'mic')"; }));
	EXPECT_TRUE(room->hasAudioCallback("late", "mic"));
	EXPECT_FALSE(room->hasVideoCallback("other", "cam"));
}

TEST_F(BindingTest, TheBoundParticipantLeavingClearsThePictureAndTheirReturnRebinds)
{
	MakeRoom({});
	Populate(*room, {{"p", "P", {TrackKind::KIND_VIDEO, TrackKind::KIND_AUDIO}}});
	// Started before the source connects, so that pictures flow from the moment of binding. Frames
	// must really have arrived before the participant is removed, or there would be no picture to
	// clear.
	room->startTestPattern("p", "camera0", 64, 36, 60);
	obs_source_t *source = NewSource();
	nerla_livekit *instance = InstanceOf(source);
	ConnectNow(source);
	ASSERT_EQ(host->Count("nerla-livekit: bound 'p' (video 'camera0', audio 'microphone1')"), 1u);
	ASSERT_TRUE(WaitUntil([&] { return instance->video_frames.load() > 2; }));
	const uint64_t blanks = Outputs().video_blanks.load();

	room->removeParticipant("p");
	ASSERT_TRUE(host->WaitForLine(
		[](const std::string &l) { return l == "nerla-livekit: 'p' left the room, nothing shown"; }));
	// Exactly one blank: the departure clears the picture once, not once for each of the two
	// tracks that go with it.
	EXPECT_EQ(Outputs().video_blanks.load(), blanks + 1);
	EXPECT_FALSE(room->hasVideoCallback("p", "camera0"));
	EXPECT_FALSE(room->hasAudioCallback("p", "microphone1"));
	{
		std::lock_guard<std::mutex> lock(instance->mutex);
		// Leaving empties what is bound but keeps what was chosen, and that is what lets the
		// return below bind "p" again without an update. The test made no choice, so the source's
		// own pick is remembered as one.
		EXPECT_EQ(instance->bound_identity, "");
		EXPECT_EQ(instance->chosen_identity, "p");
	}

	Populate(*room, {{"p", "P Again", {TrackKind::KIND_VIDEO}}});
	ASSERT_TRUE(host->WaitForLine(
		[](const std::string &l) { return l == "nerla-livekit: bound 'p' (video 'camera0', audio '')"; }));
	EXPECT_TRUE(room->hasVideoCallback("p", "camera0"));
	// Still one after the return: coming back must not be taken for another departure.
	EXPECT_EQ(host->Count("nerla-livekit: 'p' left the room, nothing shown"), 1u);
}

// An empty choice made on purpose differs from no choice yet. A source that has just connected
// picks a video publisher by itself, as at the start of this test; after the empty row was chosen,
// a newcomer with video must leave it empty.
TEST_F(BindingTest, TheEmptyRowChosenBindsNobodyWhoComesLater)
{
	MakeRoom({});
	Populate(*room, {{"p", "P", {TrackKind::KIND_VIDEO}}});
	obs_source_t *source = NewSource();
	nerla_livekit *instance = InstanceOf(source);
	ConnectNow(source);
	Bind(source, "");
	ASSERT_EQ(instance->bound_identity, "");
	const size_t bound = BoundLines();

	Populate(*room, {{"q", "Q", {TrackKind::KIND_VIDEO}}});
	room->publishTrack("p", TrackKind::KIND_AUDIO, "mic");
	ASSERT_TRUE(WaitUntil([&] { return Describe(Sources(source)) == "p=P+ q=Q+ "; }));
	// The list's rebuild and the binding happen under one hold of the lock.
	std::lock_guard<std::mutex> lock(instance->mutex);
	EXPECT_EQ(instance->bound_identity, "");
	EXPECT_EQ(BoundLines(), bound);
	EXPECT_FALSE(room->hasVideoCallback("q", "camera0"));
}

TEST_F(BindingTest, SameIdentityChangesNothingAndEmptyIdentityUnbindsAndBlanks)
{
	MakeRoom({});
	Populate(*room, {{"p", "P", {TrackKind::KIND_VIDEO, TrackKind::KIND_AUDIO}}});
	obs_source_t *source = NewSource();
	ConnectNow(source);
	ASSERT_EQ(BoundLines(), 1u);
	const uint64_t blanks = Outputs().video_blanks.load();

	// Updates also arrive for reasons other than a new choice, such as another setting changed in
	// the panel. Binding again each time would blank the picture, so both the log and the blank
	// count have to stand still.
	Bind(source, "p");
	EXPECT_EQ(BoundLines(), 1u);
	EXPECT_EQ(Outputs().video_blanks.load(), blanks);

	// The subscriptions are logged from the room's event thread; let them in
	// before counting.
	ASSERT_TRUE(host->WaitForLine([](const std::string &l) { return l.find("'microphone1' of 'p'") != l.npos; }));
	ASSERT_TRUE(host->WaitForLine([](const std::string &l) { return l.find("'camera0' of 'p'") != l.npos; }));
	const size_t lines = host->Lines().size();
	Bind(source, "");
	// Unbinding blanks once, and the two checks below make sure that both callbacks are gone, so
	// no later frame can bring the picture back.
	EXPECT_EQ(Outputs().video_blanks.load(), blanks + 1);
	EXPECT_FALSE(room->hasVideoCallback("p", "camera0"));
	EXPECT_FALSE(room->hasAudioCallback("p", "microphone1"));
	EXPECT_EQ(InstanceOf(source)->bound_identity, "");
	EXPECT_EQ(host->Lines().size(), lines); // unbinding is silent
}

// Without a connection there is no room to search, so even the "not in the room yet" warning is
// left out: no line of the module may appear at all.
TEST_F(BindingTest, UpdateWhileNotConnectedBindsNothing)
{
	obs_source_t *source = NewSource();
	Bind(source, "p");
	EXPECT_EQ(InstanceOf(source)->bound_identity, "");
	EXPECT_EQ(host->CountContaining("nerla-livekit: "), 0u);
}

TEST_F(BindingTest, FramesOfTheBoundParticipantReachLibobs)
{
	MakeRoom({});
	Populate(*room, {{"p", "P", {TrackKind::KIND_VIDEO, TrackKind::KIND_AUDIO}}});
	obs_source_t *source = NewSource();
	ConnectNow(source);
	room->startTestPattern("p", "camera0", 320, 180, 30);
	room->startTone("p", "microphone1", 440.0, 2);
	// Three of each, so that a single stray call does not satisfy the test. The pattern and the
	// tone start after the connect, so these frames pass through the callbacks the binding set.
	EXPECT_TRUE(WaitUntil([&] { return Outputs().video_calls.load() >= 3 && Outputs().audio_calls.load() >= 3; }));
	std::lock_guard<std::mutex> lock(Outputs().mutex);
	EXPECT_EQ(Outputs().last_source, source);
	EXPECT_EQ(Outputs().last_frame.width, 320u);
	EXPECT_EQ(Outputs().last_audio.speakers, SPEAKERS_STEREO);
	EXPECT_EQ(Outputs().last_audio.samples_per_sec, 48000u);
}

// The window for the rate line is opened by a video frame, as a test further down shows. With
// sound alone it stays closed, so even ten seconds on the clock give no line.
TEST_F(BindingTest, AudioOnlyParticipantGivesNoRateLine)
{
	MakeRoom({});
	Populate(*room, {{"voice", "Voice", {TrackKind::KIND_AUDIO}}});
	obs_source_t *source = NewSource();
	ConnectNow(source);
	EXPECT_TRUE(Sources(source).empty()); // not listed without video, yet it can be chosen
	Bind(source, "voice");
	EXPECT_EQ(host->Count("nerla-livekit: bound 'voice' (video '', audio 'microphone0')"), 1u);
	SetFakeClock(1000);
	for (int i = 0; i < 50; i++) {
		room->pushAudioFrame("voice", "microphone0",
				     livekit::AudioFrame(std::vector<int16_t>(480), 48000, 1, 480));
	}
	// All fifty frames have to be counted before the clock moves, or some of them would be handled
	// at the later time. That the counter then reaches 51 also shows that no window closed in
	// between, as closing one starts the counts again.
	ASSERT_TRUE(WaitUntil([&] { return InstanceOf(source)->audio_frames.load() == 50; }));
	SetFakeClock(10ull * 1000000000);
	room->pushAudioFrame("voice", "microphone0", livekit::AudioFrame(std::vector<int16_t>(480), 48000, 1, 480));
	ASSERT_TRUE(WaitUntil([&] { return InstanceOf(source)->audio_frames.load() == 51; }));
	EXPECT_EQ(host->CountContaining(" video/s "), 0u);
}

// ---------------------------------------------------------------------------
// The media path as libobs receives it

class MediaPathTest : public InstanceTest {};

TEST_F(MediaPathTest, VideoFrameIsHandedOverAsRgbaWithoutCopy)
{
	obs_source_t *source = NewSource();
	livekit::VideoFrame frame(640, 360, livekit::VideoBufferType::RGBA, std::vector<uint8_t>(640 * 360 * 4, 7));
	SetFakeClock(5000000000ull);
	NerlaForwardVideoFrame(InstanceOf(source), frame, 1234567);
	std::lock_guard<std::mutex> lock(Outputs().mutex);
	const obs_source_frame &got = Outputs().last_frame;
	// The same address means that libobs is given the frame's own buffer. RGBA is one plane of 640
	// * 4 = 2560 bytes a line, so the other planes stay empty.
	EXPECT_EQ(got.data[0], frame.data());
	EXPECT_EQ(got.data[1], nullptr);
	EXPECT_EQ(got.linesize[0], 2560u);
	EXPECT_EQ(got.linesize[1], 0u);
	EXPECT_EQ(got.width, 640u);
	EXPECT_EQ(got.height, 360u);
	EXPECT_EQ(got.format, VIDEO_FORMAT_RGBA);
	// Pins the number behind the name as well, since the number is what is handed to libobs.
	EXPECT_EQ(static_cast<int>(got.format), 6);
	EXPECT_EQ(got.timestamp, 5000000000u); // arrival, not the engine's stamp
	EXPECT_FALSE(got.full_range);
	EXPECT_FALSE(got.flip);
}

// libobs times a buffered source's frames by their stamps and holds them
// after a gap or a jump; a live guest is shown as it arrives, and sound and
// picture carry stamps of one clock whatever the engine's stamps do: the
// picture its arrival, the sound its stream's clock started by its arrival.
TEST_F(MediaPathTest, PictureAndSoundAreStampedOnArrivalOnOneClockAndNotBuffered)
{
	obs_source_t *source = NewSource();
	EXPECT_TRUE(obs_source_async_unbuffered(source));
	livekit::VideoFrame frame(64, 36, livekit::VideoBufferType::RGBA, std::vector<uint8_t>(64 * 36 * 4, 7));
	livekit::AudioFrame audio(std::vector<int16_t>(480), 48000, 1, 480);
	struct Step {
		uint64_t clock_ns;
		int64_t engine_us;
	};
	// Engine stamps that run on, jump back 605 ms, stand still and leap.
	uint64_t sound_ns = 7000000000ull - kNerlaAudioLeadNs;
	for (const Step step : {Step{7000000000ull, 1000000}, Step{7033000000ull, 395000}, Step{7066000000ull, 395000},
				Step{7100000000ull, 900000000000}}) {
		SetFakeClock(step.clock_ns);
		NerlaForwardVideoFrame(InstanceOf(source), frame, step.engine_us);
		NerlaForwardAudioFrame(InstanceOf(source), audio);
		std::lock_guard<std::mutex> lock(Outputs().mutex);
		EXPECT_EQ(Outputs().last_frame.timestamp, step.clock_ns);
		EXPECT_EQ(Outputs().last_audio.timestamp, sound_ns);
		// A frame of 480 samples at 48000 Hz lasts 10 ms, so the sound's stamp moves on by that
		// much although the arrivals are about 33 ms apart. The four stamps are 7000, 7010, 7020
		// and 7030 ms less the lead; the last lies 70 ms behind its arrival, which does not
		// restart the clock.
		sound_ns += 10000000ull;
	}
}

// Each frame's sound as libobs is handed it: 10 ms frames arriving at
// `arrivals` (ms after the first), stamped at `stamps` (ms after the first
// arrival). libobs keeps a source's sound where its first stamps put it, so
// a stamp that followed a late frame thread would leave a lasting gap.
struct SoundClockCase {
	const char *name;
	std::vector<int> arrivals;
	std::vector<int> stamps;
};

// The stamps of an undisturbed stream, 10 ms apart: Contiguous(-lead, 3) gives -lead, -lead + 10
// and -lead + 20.
std::vector<int> Contiguous(int from_ms, size_t count)
{
	std::vector<int> v;
	for (size_t i = 0; i < count; i++)
		v.push_back(from_ms + 10 * static_cast<int>(i));
	return v;
}

std::vector<SoundClockCase> SoundClockCases()
{
	// In whole milliseconds, because the cases are written in them. The first frame is stamped
	// this much before its arrival, so the expected stamps start below zero.
	const int lead = static_cast<int>(kNerlaAudioLeadNs / 1000000);
	std::vector<SoundClockCase> cases;
	// A frame thread's jitter, one frame 38 ms late and the next ones close
	// behind it: contiguous.
	cases.push_back({"Jitter", {0, 12, 19, 31, 40, 88, 89, 90, 101}, Contiguous(-lead, 9)});
	// The thread stalls 120 ms and its queue catches up in a burst: the
	// samples were all there, nothing moves.
	{
		std::vector<int> arrivals = {0, 10, 20};
		// Eleven frames arrive together at 150 ms. The first of them is due at 30 ms and so 120 ms
		// late, the last is due at 130 ms and only 20 ms late. The lag is made good at once
		// instead of lasting, and the clock keeps its place.
		for (int i = 0; i < 11; i++)
			arrivals.push_back(150);
		arrivals.push_back(160);
		cases.push_back({"StallThenBurst", arrivals, Contiguous(-lead, arrivals.size())});
	}
	// 150 ms of samples lost on the way: the arrivals stay that late, and
	// after the drift's limit the clock starts again where they are.
	{
		std::vector<int> arrivals = {0, 10, 20};
		for (int at = 180; at <= 420; at += 10)
			arrivals.push_back(at);
		std::vector<int> stamps = Contiguous(-lead, 23); // up to the arrival 200 ms into the drift
		// The lag of 150 ms begins with the arrival at 180 ms. The one at 370 ms is still stamped
		// 220 - lead; at 380 ms the lag has lasted 200 ms and the stamp jumps to 380 - lead. These
		// five and the 23 before them match the 28 arrivals.
		for (int at = 380; at <= 420; at += 10)
			stamps.push_back(at - lead);
		cases.push_back({"LostSamples", arrivals, stamps});
	}
	return cases;
}

// GoogleTest finds this by argument lookup, so it has to stay in the namespace of the type.
// Failures then show the case's name instead of its raw bytes.
void PrintTo(const SoundClockCase &c, std::ostream *os)
{
	*os << c.name;
}

class SoundClockTest : public InstanceTest, public ::testing::WithParamInterface<SoundClockCase> {};

TEST_P(SoundClockTest, SoundIsStampedOnItsStreamsClock)
{
	const SoundClockCase &c = GetParam();
	ASSERT_EQ(c.arrivals.size(), c.stamps.size());
	obs_source_t *source = NewSource();
	livekit::AudioFrame audio(std::vector<int16_t>(960), 48000, 2, 480);
	const uint64_t t0 = 9000000000ull;
	size_t from;
	{
		std::lock_guard<std::mutex> lock(Outputs().mutex);
		// The record of stamps may already hold entries, so the position before the first frame is
		// kept and only what follows is compared.
		from = Outputs().audio_stamps.size();
	}
	for (int at : c.arrivals) {
		SetFakeClock(t0 + static_cast<uint64_t>(at) * 1000000ull);
		NerlaForwardAudioFrame(InstanceOf(source), audio);
	}
	std::vector<int64_t> got, want;
	{
		std::lock_guard<std::mutex> lock(Outputs().mutex);
		// The first stamps lie before t0, so the unsigned difference wraps around; the cast to a
		// signed type turns it back into the negative offset that the case expects.
		for (size_t i = from; i < Outputs().audio_stamps.size(); i++)
			got.push_back(static_cast<int64_t>(Outputs().audio_stamps[i] - t0));
	}
	for (int ms : c.stamps)
		want.push_back(static_cast<int64_t>(ms) * 1000000);
	EXPECT_EQ(got, want);
}

INSTANTIATE_TEST_SUITE_P(Arrivals, SoundClockTest, ::testing::ValuesIn(SoundClockCases()),
			 [](const ::testing::TestParamInfo<SoundClockCase> &info) { return info.param.name; });

// A new binding's stream, and the sound after a mute (nothing handed over
// meanwhile), are placed by their own first arrival, not after the old one.
TEST_F(MediaPathTest, SoundClockStartsAgainAtABindingAndAfterAMute)
{
	obs_source_t *source = NewSource();
	nerla_livekit *instance = InstanceOf(source);
	livekit::AudioFrame audio(std::vector<int16_t>(480), 48000, 1, 480);
	const auto stamp_at = [&](uint64_t ms) {
		SetFakeClock(ms * 1000000ull);
		NerlaForwardAudioFrame(instance, audio);
		std::lock_guard<std::mutex> lock(Outputs().mutex);
		return Outputs().last_audio.timestamp;
	};
	const uint64_t lead = kNerlaAudioLeadNs;
	EXPECT_EQ(stamp_at(5000), 5000000000ull - lead);
	EXPECT_EQ(stamp_at(5010), 5010000000ull - lead);
	// The control: 60 ms later is within the drift allowed, and stays contiguous.
	EXPECT_EQ(stamp_at(5080), 5020000000ull - lead);
	NerlaGateMuted(instance, false, true);
	const uint64_t before = Outputs().audio_calls.load();
	stamp_at(5090);
	EXPECT_EQ(Outputs().audio_calls.load(), before); // muted: nothing handed over
	NerlaGateMuted(instance, false, false);
	// Going on with the old clock would give 5030 ms less the lead. That is a lag of 120 ms, but
	// it is the first late frame after the mute and has not lasted, so only the restart at the
	// mute explains this stamp.
	EXPECT_EQ(stamp_at(5150), 5150000000ull - lead);
	EXPECT_EQ(stamp_at(5160), 5160000000ull - lead);
	{
		std::lock_guard<std::mutex> lock(instance->mutex);
		// Binding through the gate is done with the instance's mutex held. The next frame would be
		// due at 5170 ms and arrives at 5200; 30 ms is a lag the clock tolerates, so a stamp that
		// follows the arrival shows that the binding restarted it.
		NerlaGateBind(instance, "guest", true, false, false);
	}
	EXPECT_EQ(stamp_at(5200), 5200000000ull - lead);
}

// For a channel count that is not forwarded, speakers is not looked at.
struct AudioCase {
	int channels;
	bool forwarded;
	speaker_layout speakers;
};

using AudioLayoutTest = InstanceCaseTest<AudioCase>;

TEST_P(AudioLayoutTest, ChannelCountMapsToSpeakerLayout)
{
	const AudioCase &c = GetParam();
	obs_source_t *source = NewSource();
	const int samples = 480;
	// At least one channel's worth of samples: with -1 the product would turn into a huge unsigned
	// size and the vector would throw before the frame is built.
	livekit::AudioFrame frame(std::vector<int16_t>(samples * std::max(c.channels, 1)), 48000, c.channels, samples);
	const uint64_t before = Outputs().audio_calls.load();
	NerlaForwardAudioFrame(InstanceOf(source), frame);
	// The second, equal frame tells "logged once" from "logged per frame", and shows that a
	// supported layout is forwarded each time.
	NerlaForwardAudioFrame(InstanceOf(source), frame);
	if (!c.forwarded) {
		EXPECT_EQ(Outputs().audio_calls.load(), before);
		EXPECT_EQ(InstanceOf(source)->audio_frames.load(), 0u);
		EXPECT_EQ(host->CountContaining("channels has no speaker layout"), 1u); // once, not per frame
		return;
	}
	EXPECT_EQ(Outputs().audio_calls.load(), before + 2);
	std::lock_guard<std::mutex> lock(Outputs().mutex);
	const obs_source_audio &got = Outputs().last_audio;
	EXPECT_EQ(got.speakers, c.speakers);
	EXPECT_EQ(got.frames, static_cast<uint32_t>(samples));
	EXPECT_EQ(got.format, AUDIO_FORMAT_16BIT);
	EXPECT_EQ(got.samples_per_sec, 48000u);
	// The samples are handed over in place, as the frame's own buffer. They are interleaved 16-bit
	// values, so one plane holds all the channels and the second stays empty.
	EXPECT_EQ(got.data[0], reinterpret_cast<const uint8_t *>(frame.data().data()));
	EXPECT_EQ(got.data[1], nullptr);
	EXPECT_GT(got.timestamp, 0u);
}

INSTANTIATE_TEST_SUITE_P(
	Layouts, AudioLayoutTest,
	::testing::Values(AudioCase{1, true, SPEAKERS_MONO}, AudioCase{2, true, SPEAKERS_STEREO},
			  AudioCase{3, true, SPEAKERS_2POINT1}, AudioCase{4, true, SPEAKERS_4POINT0},
			  AudioCase{5, true, SPEAKERS_4POINT1}, AudioCase{6, true, SPEAKERS_5POINT1},
			  AudioCase{8, true, SPEAKERS_7POINT1}, AudioCase{0, false, SPEAKERS_UNKNOWN},
			  AudioCase{-1, false, SPEAKERS_UNKNOWN}, AudioCase{7, false, SPEAKERS_UNKNOWN},
			  AudioCase{9, false, SPEAKERS_UNKNOWN}, AudioCase{16, false, SPEAKERS_UNKNOWN}),
	[](const ::testing::TestParamInfo<AudioCase> &info) {
		// Test names may not contain a minus sign, so -1 becomes "minus1channels".
		const int channels = info.param.channels;
		return (channels < 0 ? "minus" + std::to_string(-channels) : std::to_string(channels)) + "channels";
	});

// Every layout handed to OBS is exactly as wide as the frame's channel
// count: a wider one would read past the frame's samples.
TEST_F(MediaPathTest, EveryLayoutHandedOverHasTheFramesChannelCount)
{
	obs_source_t *source = NewSource();
	int forwarded = 0;
	for (int channels = -1; channels <= 16; ++channels) {
		const uint64_t before = Outputs().audio_calls.load();
		// The buffer is large enough for 16 channels in every round, so a frame is refused for its
		// channel count and not for missing samples.
		livekit::AudioFrame frame(std::vector<int16_t>(480 * 16), 48000, channels, 480);
		NerlaForwardAudioFrame(InstanceOf(source), frame);
		if (Outputs().audio_calls.load() == before)
			continue;
		++forwarded;
		std::lock_guard<std::mutex> lock(Outputs().mutex);
		EXPECT_EQ(get_audio_channels(Outputs().last_audio.speakers), static_cast<uint32_t>(channels))
			<< channels;
	}
	// Without this total the loop would also pass if nothing were forwarded, since refused counts
	// are skipped.
	EXPECT_EQ(forwarded, 7); // 1 to 6 and 8
}

// A frame whose samples are fewer than its channel and sample counts say.
TEST_F(MediaPathTest, AudioWithTooFewSamplesIsNotHandedToLibobs)
{
	obs_source_t *source = NewSource();
	const uint64_t before = Outputs().audio_calls.load();
	const struct {
		int channels;
		size_t values;
		int samples;
	} cases[] = {{2, 959, 480}, {6, 480 * 5, 480}, {1, 0, 480}, {2, 960, 0}, {2, 960, -1}};
	for (const auto &c : cases) {
		livekit::AudioFrame frame(std::vector<int16_t>(c.values), 48000, c.channels, c.samples);
		NerlaForwardAudioFrame(InstanceOf(source), frame);
	}
	EXPECT_EQ(Outputs().audio_calls.load(), before);
	EXPECT_EQ(InstanceOf(source)->audio_frames.load(), 0u);
	// The control: the same source takes a whole frame.
	NerlaForwardAudioFrame(InstanceOf(source), livekit::AudioFrame(std::vector<int16_t>(960), 48000, 2, 480));
	EXPECT_EQ(Outputs().audio_calls.load(), before + 1);
}

TEST_F(MediaPathTest, RateLineDividesByTheFullElapsedTime)
{
	obs_source_t *source = NewSource();
	nerla_livekit *instance = InstanceOf(source);
	livekit::VideoFrame frame(640, 360, livekit::VideoBufferType::RGBA, std::vector<uint8_t>(640 * 360 * 4));
	livekit::AudioFrame audio(std::vector<int16_t>(480), 48000, 1, 480);
	const uint64_t t0 = 5000000000ull;

	SetFakeClock(t0);
	NerlaForwardVideoFrame(instance, frame, 0); // opens the window
	EXPECT_EQ(instance->stats_last_ns.load(), t0);
	// One nanosecond short of a second after the window opened: however many frames arrive now, no
	// line may be written.
	SetFakeClock(t0 + 999999999);
	for (int i = 0; i < 58; i++)
		NerlaForwardVideoFrame(instance, frame, i);
	for (int i = 0; i < 100; i++)
		NerlaForwardAudioFrame(instance, audio);
	EXPECT_EQ(host->CountContaining(" video/s "), 0u);

	SetFakeClock(t0 + 2000000000);
	NerlaForwardVideoFrame(instance, frame, 60);
	// The window holds 1 + 58 + 1 = 60 video and 100 audio frames over 2 seconds, hence 30.0 and
	// 50.0. Dividing by a nominal second would give twice as much. The frame that closes the
	// window is counted in it, and the next window starts from zero at this time.
	EXPECT_EQ(host->Count("nerla-livekit: 30.0 video/s (640x360), 50.0 audio/s"), 1u);
	EXPECT_EQ(instance->video_frames.load(), 0u);
	EXPECT_EQ(instance->stats_last_ns.load(), t0 + 2000000000);
}

TEST_F(MediaPathTest, TwoThreadsClosingOneWindowLogOneLine)
{
	obs_source_t *source = NewSource();
	nerla_livekit *instance = InstanceOf(source);
	livekit::VideoFrame frame(16, 16, livekit::VideoBufferType::RGBA, std::vector<uint8_t>(16 * 16 * 4));
	uint64_t now = 1000000000ull;
	SetFakeClock(now);
	NerlaForwardVideoFrame(instance, frame, 0);

	const int windows = 200;
	for (int w = 0; w < windows; w++) {
		// A step of 1.5 s is longer than the window, so each round ends exactly one of them.
		now += 1500000000ull;
		SetFakeClock(now);
		// Both frames have read the window's start before either reads the
		// clock, so both find the window over and race to close it.
		MeetAtClock(2);
		auto close = [&] {
			NerlaForwardVideoFrame(instance, frame, w);
		};
		std::thread a(close), b(close);
		a.join();
		b.join();
		// Lifted only after both threads have ended, so neither can be left waiting for a partner.
		MeetAtClock(0);
	}
	// One line per round: if both threads closed the same window there would be more than 200, and
	// if each left it to the other there would be fewer.
	EXPECT_EQ(host->CountContaining(" video/s (16x16)"), static_cast<size_t>(windows));
}

// The bytes field is the size of the buffer really supplied, chosen apart from width and height so
// that the two can disagree.
struct FrameSizeCase {
	const char *what;
	int width;
	int height;
	size_t bytes;
	bool shown;
};

using FrameSizeTest = InstanceCaseTest<FrameSizeCase>;

TEST_P(FrameSizeTest, OnlyFramesWithAllTheirBytesReachLibobs)
{
	const FrameSizeCase &c = GetParam();
	obs_source_t *source = NewSource();
	nerla_livekit *instance = InstanceOf(source);
	livekit::VideoFrame frame(c.width, c.height, livekit::VideoBufferType::RGBA, std::vector<uint8_t>(c.bytes));
	const uint64_t before = Outputs().video_calls.load();
	NerlaForwardVideoFrame(instance, frame, 0);
	// Sent twice so that counting and logging come apart: both refused frames are counted, but
	// only the first writes a line.
	NerlaForwardVideoFrame(instance, frame, 1);
	EXPECT_EQ(Outputs().video_calls.load(), before + (c.shown ? 2 : 0)) << c.what;
	EXPECT_EQ(instance->rejected_frames.load(), c.shown ? 0u : 2u) << c.what;
	EXPECT_EQ(instance->video_frames.load(), c.shown ? 2u : 0u) << c.what;
	EXPECT_EQ(host->CountContaining("nerla-livekit: video frame of "), c.shown ? 0u : 1u) << c.what;
}

// "padded" has 16 bytes beyond the 9216 needed and is shown, so the size is a minimum and not an
// exact match. The negative cases have a full buffer, which leaves the sign as the reason to
// refuse. In the overflowing case a 32-bit product of width, height and 4 would wrap to 0, and 64
// bytes would look like enough.
INSTANTIATE_TEST_SUITE_P(Sizes, FrameSizeTest,
			 ::testing::Values(FrameSizeCase{"exact", 640, 360, 640 * 360 * 4, true},
					   FrameSizeCase{"padded", 64, 36, 64 * 36 * 4 + 16, true},
					   FrameSizeCase{"one byte short", 640, 360, 640 * 360 * 4 - 1, false},
					   FrameSizeCase{"no bytes", 64, 36, 0, false},
					   FrameSizeCase{"zero width", 0, 36, 64, false},
					   FrameSizeCase{"zero height", 64, 0, 64, false},
					   FrameSizeCase{"negative width", -64, 36, 64 * 36 * 4, false},
					   FrameSizeCase{"negative height", 64, -36, 64 * 36 * 4, false},
					   FrameSizeCase{"overflowing size", 1 << 30, 1 << 30, 64, false}),
			 NameByWhat());
