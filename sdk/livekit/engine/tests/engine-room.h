// What the engine backend's contract cases share: the host's log, the
// stack's room joined as a viewer, and the recorder of its events.
#pragma once

#include "stack.h"
#include "test_support.h"

#include <livekit/livekit.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace engine_test {

bool logged(const std::string &part, int level = -1);
std::string logText();
int threadCount();

// The engine's sids are random: its lines name tracks without them.
struct Recorder : livekit_test::Recorder {
	Recorder() : livekit_test::Recorder(Style::Plain) {}
};

// A publisher of the stack (stack.py's options): the presenter of the
// studio, with a camera and a microphone unless `extra` says otherwise.
nlohmann::json presenter(nlohmann::json extra = nlohmann::json::object());
livekit::RoomOptions joinOptions();

// The first publication of a kind, as a browser guest's unnamed tracks are
// found.
std::shared_ptr<livekit::RemoteTrackPublication> publicationOf(const livekit::Room &room, const std::string &identity,
							       livekit::TrackKind kind);

class EngineRoom : public ::testing::Test {
protected:
	void SetUp() override;
	void TearDown() override;
	void startStack(const std::vector<nlohmann::json> &publishers);
	// Joins the stack's room as the viewer, the recorder told of its events.
	bool join(livekit::Room &room, Recorder &recorder);
	// The same, with nothing subscribed until the test asks for it.
	bool joinManually(livekit::Room &room, Recorder &recorder);
	// Joins, manually or not, and finds the presenter's camera and
	// microphone; false unless both are there.
	using Publication = std::shared_ptr<livekit::RemoteTrackPublication>;
	bool joinPresenter(livekit::Room &room, Recorder &recorder, bool manually, Publication &camera,
			   Publication &mic);

	Stack stack;
};

} // namespace engine_test
