// The source instance record and the functions that work on it. Private to
// the module; tests include it to reach the record.
#pragma once

#include <obs-module.h>

#include <livekit/livekit.h>

#include "nerla-api.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct nerla_livekit;

struct SourceEntry {
	std::string identity;
	std::string label;
	bool online = false;
};

class NerlaRoomDelegate : public livekit::RoomDelegate {
public:
	explicit NerlaRoomDelegate(nerla_livekit *instance) : instance(instance) {}
	~NerlaRoomDelegate() override = default;

	void onParticipantConnected(livekit::Room &room, const livekit::ParticipantConnectedEvent &event) override;
	void onParticipantDisconnected(livekit::Room &room,
				       const livekit::ParticipantDisconnectedEvent &event) override;
	void onTrackPublished(livekit::Room &room, const livekit::TrackPublishedEvent &event) override;
	void onTrackUnpublished(livekit::Room &room, const livekit::TrackUnpublishedEvent &event) override;
	void onTrackSubscribed(livekit::Room &room, const livekit::TrackSubscribedEvent &event) override;
	void onTrackSubscriptionFailed(livekit::Room &room,
				       const livekit::TrackSubscriptionFailedEvent &event) override;
	void onRoomMetadataChanged(livekit::Room &room, const livekit::RoomMetadataChangedEvent &event) override;
	void onDisconnected(livekit::Room &room, const livekit::DisconnectedEvent &event) override;

	nerla_livekit *instance;
};

// A room moved out of an instance so that it can be left outside the lock.
// The room goes first: its destructor waits for handlers still running,
// which may be calling into the delegate.
struct NerlaRoomHandover {
	std::unique_ptr<livekit::Room> room;
	std::unique_ptr<NerlaRoomDelegate> delegate;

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
	std::unique_ptr<NerlaRoomDelegate> delegate;
	std::vector<SourceEntry> sources;
	std::string status_text;
	int32_t status_kind = 2;
	std::string bound_identity;
	std::string bound_video_track;
	std::string bound_audio_track;
	std::vector<SourceEntry> watch_sources;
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

extern const struct obs_source_info nerla_livekit_source_info;

const char *GetName(void *type_data);
void *Create(obs_data_t *settings, obs_source_t *source);
void Destroy(void *data);
obs_properties_t *GetProperties(void *data);
void Update(void *data, obs_data_t *settings);
void GetConnected(void *data, calldata_t *cd);

NerlaRoomHandover DetachRoom(nerla_livekit *instance);
void ClearBinding(nerla_livekit *instance);
void RebuildSources(nerla_livekit *instance);
void BindSource(nerla_livekit *instance, const std::string &identity);
// Binds the chosen participant when they are in the room and their tracks
// differ from the binding; with may_unbind, clears the binding when they have
// left.
void FollowChoice(nerla_livekit *instance, bool may_unbind);

bool ConnectClicked(obs_properties_t *props, obs_property_t *property, void *data);
bool RefreshClicked(obs_properties_t *props, obs_property_t *property, void *data);
// chosen: the "source_identity" setting at the click; when it is empty the
// run chooses the first online source itself. run: connect_run as the click
// left it.
void ConnectWorker(nerla_livekit *instance, std::string link, std::string password, std::string name,
		   std::string chosen, uint64_t run);
void DisconnectWorker(nerla_livekit *instance, NerlaRoomHandover handover);
void RefreshWorker(nerla_livekit *instance, std::string link, std::string password, std::string name);

// The frame paths, callable without a room so that tests and benchmarks can
// drive them directly.
void ForwardVideoFrame(nerla_livekit *instance, const livekit::VideoFrame &frame, int64_t timestamp_us);
void ForwardAudioFrame(nerla_livekit *instance, const livekit::AudioFrame &frame);
