// The source instance record, which every other part of the module works on,
// and the few operations that keep its room and binding consistent.
//
// Rules every part keeps:
// - One mutex per instance; no code holds it while it waits for the network,
//   a join, a thread or a room's handlers. Every field but `source`, the
//   atomics and the frame counters is used with it held. The module's only
//   other locks, the choice's (below) and the log's (nerla-log.h), are
//   taken after it and hold nothing.
// - A room is destroyed outside the lock: its destructor waits for handlers
//   still running, and they take the lock. It is first detached under the
//   lock (NerlaTakeRoom, NerlaDetachRoom) into a NerlaRoomHandover and left after the
//   unlock (NerlaLeaveRoom).
// - The room goes before its delegate, which those handlers are calling into.
// - A worker clears its busy flag as its very last step, so that whoever
//   joins its thread afterwards does not wait.
// - Every status change sets text and style together under the lock and then
//   asks, after the unlock, for an open panel to be refreshed
//   (NerlaRefreshPanel), which OBS is asked to do only when what the panel
//   shows has changed.
// - The record is shared: OBS's reference is `self`, and every worker and
//   every room left in the background holds one of its own, so that Destroy
//   hands them over and returns without waiting. Off OBS's threads the source
//   is reached only under the lock before Destroy has detached the room, or
//   through `weak_source`.
#pragma once

#include "nerla-audio-clock.h"

#include <obs-module.h>

#include <livekit/livekit.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// The status line's styles, handed to OBS as the info type of its text.
constexpr int32_t kNerlaStatusNormal = OBS_TEXT_INFO_NORMAL;
constexpr int32_t kNerlaStatusError = OBS_TEXT_INFO_ERROR;
constexpr int32_t kNerlaStatusWarning = OBS_TEXT_INFO_WARNING;
// Beyond OBS 29's published info types: the joined style of the host build
// the module is written for.
constexpr int32_t kNerlaStatusJoined = 3;

// One row of the panel's source list.
struct SourceEntry {
	std::string identity;
	std::string label;
	bool online = false;
};

// What the properties panel shows of the record: the button, the status line
// and the list's rows (label, identity). OBS 29 recreates every widget of an
// open dialog when asked to refresh it, closing a drop-down under the
// pointer, so it is asked only when this changes.
struct NerlaShownPanel {
	bool connected = false;
	// The button leaves the room: connected, or rejoining one.
	bool leave = false;
	bool busy = false;
	std::string button_key;
	std::string status_text;
	int32_t status_kind = 0;
	std::vector<std::pair<std::string, std::string>> rows;

	bool operator==(const NerlaShownPanel &other) const
	{
		return connected == other.connected && leave == other.leave && busy == other.busy &&
		       button_key == other.button_key && status_text == other.status_text &&
		       status_kind == other.status_kind && rows == other.rows;
	}
	bool operator!=(const NerlaShownPanel &other) const { return !(*this == other); }
};

// Whether the binding's frames reach OBS: the frame threads, the room's
// handlers and the watchdog decide it under this lock of its own, so that no
// frame passes after a blank it was queued before. Nothing waits while
// holding it; it is taken after the instance's lock, before the log's.
struct NerlaMediaGate {
	std::mutex mutex;
	std::string who;        // the bound participant, for the log
	bool video_off = false; // the bound video is muted
	bool audio_off = false; // the bound audio is muted
	bool vanished = false;  // blanked until the next frame: lost or stalled
	bool watch = false;     // a camera that must keep sending frames
	uint64_t last_video_ns = 0;
	uint64_t arrived_size = 0; // width << 32 | height of the last frame shown
	NerlaAudioClock audio_clock;
};

// The thread that blanks a camera which stopped sending frames and makes
// the requests OBS's threads must not wait for; it only ever waits on its
// own condition variable.
struct NerlaWatchdog {
	std::mutex mutex;
	std::condition_variable wake;
	bool stopping = false;
	std::deque<std::function<void()>> tasks;
	std::thread thread;
};

struct nerla_livekit : std::enable_shared_from_this<nerla_livekit> {
	nerla_livekit() = default;
	nerla_livekit(const nerla_livekit &) = delete;
	nerla_livekit &operator=(const nerla_livekit &) = delete;
	~nerla_livekit() { obs_weak_source_release(weak_source); }

	obs_source_t *source = nullptr;
	// Released by Destroy; with the lock.
	obs_weak_source_t *weak_source = nullptr;
	// OBS's reference, from Create to Destroy.
	std::shared_ptr<nerla_livekit> self;
	std::mutex mutex;
	std::unique_ptr<livekit::Room> room;
	std::unique_ptr<livekit::RoomDelegate> delegate;
	std::vector<SourceEntry> sources;
	std::string status_text;
	int32_t status_kind = kNerlaStatusError;
	std::string bound_identity;
	// Publication sids, the binding's key: names may be empty, repeated or
	// changed, and are kept for the log only.
	std::string bound_video_track;
	std::string bound_audio_track;
	std::string bound_video_name;
	std::string bound_audio_name;
	std::vector<SourceEntry> watch_sources;
	// What an open panel was last asked to show: by a refresh, or by the
	// click it redrew itself after.
	NerlaShownPanel shown_panel;
	std::thread connect_thread;
	std::thread refresh_thread;
	bool connecting = false;
	std::atomic<bool> connected{false};
	bool disconnecting = false;
	bool refreshing = false;
	// Counts connect runs and detaches: a run attaches its room only while
	// the count is still the one it started with.
	uint64_t connect_run = 0;
	// Set once by Destroy: aborts access requests in flight, and no run
	// attaches a room after it.
	std::atomic<bool> destroying{false};
	// Set to abandon the current connect run's access request: Cancel,
	// Disconnect, Destroy.
	std::shared_ptr<std::atomic<bool>> run_cancel;
	// Woken whenever connect_run changes or a resume ends, for rejoins that
	// wait.
	std::condition_variable wake;
	// The room ended without the user asking and a rejoin run is under way.
	bool rejoining = false;
	// The engine is resuming the attached room; counts its resumes.
	bool reconnecting = false;
	uint64_t resume_episode = 0;
	// The joined room's name as the service gave it, for the joined status.
	std::string room_name;
	// The meeting fields of the last Connect, which a rejoin asks with.
	std::string join_link;
	std::string join_password;
	std::string join_name;
	// The LiveKit server the attached room was joined at, which a rejoin
	// watches for.
	std::string join_url;

	// A choice Update has recorded on OBS's graphics thread, not yet taken
	// by its binder (NerlaApplyChoice). The choice's own lock is taken
	// after the instance's, never before, and holds nothing.
	std::mutex choice_mutex;
	std::string pending_choice;
	bool pending_screen_share = false;
	bool pending_pause = false;
	bool choice_pending = false;
	bool binder_queued = false;
	// The participant this source is to show, bound whenever they are in
	// the room while connected: "source_identity" as creation, the last
	// settings change, click or connect run's own choice left it.
	std::string chosen_identity;
	// "video_source": the screen share instead of the camera.
	bool chosen_screen_share = false;
	// "pause_when_hidden": the bound video is disabled at the server while
	// OBS shows the source nowhere (neither program nor preview).
	bool pause_when_hidden = false;
	// Whether OBS shows the source, set by its show and hide.
	std::atomic<bool> showing{false};
	// Whether the bound video is disabled at the server.
	bool video_paused = false;
	std::atomic<uint64_t> video_frames{0};
	std::atomic<uint64_t> audio_frames{0};
	std::atomic<uint64_t> stats_last_ns{0};
	std::atomic<uint32_t> last_width{0};
	std::atomic<uint32_t> last_height{0};

	// Cleared by every binding, so that audio of a channel count without a
	// speaker layout is warned about once per binding; swapped on the
	// audio path, which takes no lock.
	std::atomic<bool> audio_layout_warned{false};
	// Video frames too small for their size, never handed to OBS; warned
	// about once per binding.
	std::atomic<uint64_t> rejected_frames{0};
	std::atomic<bool> video_size_warned{false};

	NerlaMediaGate gate;
	NerlaWatchdog watchdog;
};

// The text may carry the service's words or a room name: made safe here.
// Caller holds the lock.
void NerlaSetStatus(nerla_livekit *instance, const std::string &text, int32_t kind);

// Ends the binding's frame callbacks and subscriptions and blanks the
// picture. Caller holds the lock.
void NerlaClearBinding(nerla_livekit *instance);
// NerlaClearBinding, keeping the subscriptions of the publications of these sids
// (those a new binding shows again). Caller holds the lock.
void NerlaClearBindingKeeping(nerla_livekit *instance, const std::string &video_sid, const std::string &audio_sid);
