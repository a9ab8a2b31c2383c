#include "nerla-sentences.h"

#include <obs-module.h>

#include <livekit/livekit.h>

namespace {

// The locale key of each fault, in the order of NerlaFaultKind.
const char *const kFaultKeys[] = {
	nullptr,
	"Nerla.Playout.NotALink",
	"Nerla.Playout.NotANerlaServer",
	"Nerla.Playout.NoMeetingCode",
	"Nerla.Playout.NameRequired",
	"Nerla.Playout.NameTooLong",
	"Nerla.Playout.NotSendable",
	"Nerla.Playout.Failed",
	"Nerla.Playout.Cancelled",
	"Nerla.Playout.BadAnswer",
	"Nerla.Playout.Redirect",
	"Nerla.Playout.NoAnswer",
	"Nerla.Playout.Refused",
};
static_assert(sizeof(kFaultKeys) / sizeof(kFaultKeys[0]) == static_cast<size_t>(NerlaFaultKind::Refused) + 1,
	      "a key for every fault");

// The text of the service's refusal when it gave none of its own; an error
// status is named, so that a proxy's or server's page is told from the
// service's own word.
std::string RefusedWithoutWords(long long status)
{
	std::string text = obs_module_text("Nerla.Playout.Refused");
	if (status > 399)
		text += " (HTTP " + std::to_string(status) + ")";
	return text;
}

} // namespace

std::string NerlaFaultSentence(const NerlaFault &fault)
{
	const char *key = kFaultKeys[static_cast<size_t>(fault.kind)];
	if (!key)
		return std::string();
	switch (fault.kind) {
	case NerlaFaultKind::NotANerlaServer:
		return fault.detail + " " + obs_module_text(key);
	case NerlaFaultKind::Failed:
		return fault.detail.empty() ? obs_module_text(key) : obs_module_text(key) + (" " + fault.detail);
	case NerlaFaultKind::Refused:
		return NerlaSaidPlainly(fault.code,
					fault.detail.empty() ? RefusedWithoutWords(fault.status) : fault.detail);
	default:
		return obs_module_text(key);
	}
}

std::string NerlaSaidPlainly(const std::string &code, const std::string &fallback)
{
	if (code.empty())
		return fallback;
	const std::string key = "Nerla.Playout.Error." + code;
	const char *text = obs_module_text(key.c_str());
	if (!text || key == text)
		return fallback;
	return text;
}

std::string NerlaConnectedStatus(const std::string &room_name)
{
	if (room_name.empty())
		return obs_module_text("Nerla.Playout.ConnectedUnnamed");
	return std::string(obs_module_text("Nerla.Playout.Connected")) + " " + room_name;
}

std::string NerlaReconnectingStatus(unsigned attempt)
{
	// The number goes where the translation puts its marker; the text is
	// never a format string.
	std::string text = obs_module_text("Nerla.Playout.ReconnectingTry");
	const std::string marker = "%1";
	const std::size_t at = text.find(marker);
	if (at == std::string::npos)
		return text + " (" + std::to_string(attempt) + ")";
	return text.replace(at, marker.size(), std::to_string(attempt));
}

std::string NerlaRoomFailedSentence()
{
	if (livekit::unusable())
		return obs_module_text("Nerla.Playout.EngineFailed");
	return obs_module_text("Nerla.Playout.RoomFailed");
}
