// The source instance record, which every other part of the module works on,
// and the few operations that keep its room and binding consistent.
//
// Rules every part keeps:
// - One mutex per instance; no code holds it while it waits for the network,
//   a join, a thread or a room's handlers. Every field but `source`, the
//   atomics and the frame counters is used with it held. The module's only
//   other lock, the log's (nerla-log.h), is taken last and holds nothing.
// - A room is destroyed outside the lock: its destructor waits for handlers
//   still running, and they take the lock. It is first detached under the
//   lock (TakeRoom, DetachRoom) into a NerlaRoomHandover and left after the
//   unlock (LeaveRoom).
// - The room goes before its delegate, which those handlers are calling into.
// - A worker clears its busy flag as its very last step, so that whoever
//   joins its thread afterwards does not wait.
// - Every status change sets text and style together under the lock and then
//   asks, after the unlock, for an open panel to be refreshed
//   (NerlaRefreshPanel), which OBS is asked to do only when what the panel
//   shows has changed.
#pragma once

#include <obs-module.h>

#include <livekit/livekit.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// The status line's styles, handed to OBS as the info type of its text.
constexpr int32_t kNerlaStatusNormal = OBS_TEXT_INFO_NORMAL;
constexpr int32_t kNerlaStatusError = OBS_TEXT_INFO_ERROR;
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
	bool busy = false;
	std::string button_key;
	std::string status_text;
	int32_t status_kind = 0;
	std::vector<std::pair<std::string, std::string>> rows;

	bool operator==(const NerlaShownPanel &other) const
	{
		return connected == other.connected && busy == other.busy && button_key == other.button_key &&
		       status_text == other.status_text && status_kind == other.status_kind && rows == other.rows;
	}
	bool operator!=(const NerlaShownPanel &other) const { return !(*this == other); }
};

// A room moved out of an instance so that it can be left outside the lock.
struct NerlaRoomHandover {
	std::unique_ptr<livekit::Room> room;
	std::unique_ptr<livekit::RoomDelegate> delegate;

	NerlaRoomHandover() = default;
	NerlaRoomHandover(NerlaRoomHandover &&) = default;
	NerlaRoomHandover &operator=(NerlaRoomHandover &&other) noexcept
	{
		room = std::move(other.room);
		delegate = std::move(other.delegate);
		return *this;
	}
	NerlaRoomHandover(const NerlaRoomHandover &) = delete;
	NerlaRoomHandover &operator=(const NerlaRoomHandover &) = delete;
	~NerlaRoomHandover()
	{
		room.reset();
		delegate.reset();
	}
};

struct nerla_livekit {
	obs_source_t *source = nullptr;
	std::mutex mutex;
	std::unique_ptr<livekit::Room> room;
	std::unique_ptr<livekit::RoomDelegate> delegate;
	std::vector<SourceEntry> sources;
	std::string status_text;
	int32_t status_kind = kNerlaStatusError;
	std::string bound_identity;
	std::string bound_video_track;
	std::string bound_audio_track;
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
	// The participant this source is to show, bound whenever they are in
	// the room while connected: "source_identity" as creation, the last
	// settings change, click or connect run's own choice left it.
	std::string chosen_identity;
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
};

// The text may carry the service's words or a room name: made safe here.
// Caller holds the lock.
void SetStatus(nerla_livekit *instance, const std::string &text, int32_t kind);

// Ends the binding's frame callbacks and blanks the picture. Caller holds
// the lock.
void ClearBinding(nerla_livekit *instance);

// Moves the room and its delegate out, binding cleared and no event
// delivered any more, leaving the rest of the state alone. Caller holds the
// lock.
NerlaRoomHandover TakeRoom(nerla_livekit *instance);

// TakeRoom for a disconnect: also marks the instance not connected, empties
// its lists and ends the current connect run. Caller holds the lock.
NerlaRoomHandover DetachRoom(nerla_livekit *instance);

// Leaves and destroys a detached room. Called without the lock.
void LeaveRoom(NerlaRoomHandover &handover);
