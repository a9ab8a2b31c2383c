// Catches any video or audio output that reaches a source after its Destroy
// returned. The fixture's link-time wrappers hand every call on to
// obs_source_output_video / _audio; this program defines those two symbols
// itself, so the wrappers' hand-over lands here first and is checked against
// the set of destroyed sources before it goes on to libobs.
#pragma once

#include <obs.h>

#include <cstdint>
#include <string>

namespace output_guard {

// A source whose Destroy has returned: from now on any output to it is a
// fault, until a new source is created at the same address.
void MarkDestroyed(const obs_source_t *source);
void MarkCreated(const obs_source_t *source);

// Outputs that reached a destroyed source (they are not passed on: the
// source's memory is gone), and the first of them described.
uint64_t LateOutputs();
std::string FirstLateOutput();

// Every output passed on to libobs, null frames included.
uint64_t VideoFramesPassed();
uint64_t AudioFramesPassed();

} // namespace output_guard
