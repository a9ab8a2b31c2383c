// The shipped module under network faults: the LiveKit server and its
// publisher in a network namespace of their own (netns-run --pair), the
// link to it cut and restored with nftables, the server stopped (SIGSTOP)
// and let go on. Each mode prints its figures and fails on a wrong outcome;
// timings are figures, compared only with bounds far from them.
//
//   nerla-faults cut SECONDS      link down that long: status, recovery
//   nerla-faults stall-cancel     Connect against a stopped server, Cancel
//   nerla-faults stall-remove     removal during a stalled join, against a
//                                 control removal
//   nerla-faults restart SECONDS  the server killed, started again that much
//                                 later with its publisher anew
//   nerla-faults media-block SECONDS
//                                 everything but the signalling blocked
//                                 during a join, that long, beside a source
//                                 joined before

#include "rig.h"

#include <obs.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <util/platform.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

double Since(Clock::time_point start)
{
	return std::chrono::duration<double>(Clock::now() - start).count();
}

// The server side's address under netns-run --pair.
const char *ServerHost()
{
	const char *host = std::getenv("NERLA_STACK_HOST");
	return host && *host ? host : nullptr;
}

// Drops every packet to and from the server side, but for TCP on
// `signalling_port` when one is given. Fixed commands: the host is the
// rig's own address and the port a number.
bool CutLink(bool cut, int signalling_port = 0)
{
	if (!cut)
		return std::system("nft delete table inet nerla_cut") == 0;
	const std::string host = ServerHost();
	const std::string port = std::to_string(signalling_port);
	const std::string keep_out = signalling_port ? " ip daddr " + host + " tcp dport " + port + " accept;" : "";
	const std::string keep_in = signalling_port ? " ip saddr " + host + " tcp sport " + port + " accept;" : "";
	const std::string rules = "nft -f - <<'EOF'\n"
				  "table inet nerla_cut {\n"
				  " chain out { type filter hook output priority 0;" +
				  keep_out + " ip daddr " + host +
				  " drop; }\n"
				  " chain in { type filter hook input priority 0;" +
				  keep_in + " ip saddr " + host +
				  " drop; }\n"
				  "}\n"
				  "EOF";
	return std::system(rules.c_str()) == 0;
}

int PortOf(const std::string &url)
{
	const std::string rest = url.substr(url.find("//") + 2);
	return std::stoi(rest.substr(rest.find(':') + 1));
}

bool TakeFrame(obs_source_t *source)
{
	obs_source_frame *frame = obs_source_get_frame(source);
	if (!frame)
		return false;
	obs_source_release_frame(source, frame);
	return true;
}

struct Host {
	ObsTestHost obs{ObsTestHost::Options{true, true}};
	bool ok = obs.started() && obs.LoadModule();
};

struct OwnedSource {
	obs_source_t *source = nullptr;
	explicit OwnedSource(obs_source_t *s) : source(s) {}
	~OwnedSource() { Release(); }
	void Release()
	{
		if (!source)
			return;
		obs_source_remove(source);
		obs_source_release(source);
		source = nullptr;
		WaitForDestroyQueue();
	}
};

bool ConnectAndSee(obs_source_t *source)
{
	if (!WaitWithUi([&] { return IsIdle(source); }, seconds(30)))
		return false;
	Click(source, "connect");
	return WaitWithUi([&] { return Connected(source); }, seconds(30)) &&
	       WaitWithUi([&] { return TakeFrame(source); }, seconds(15));
}

// A source of the rig's room and the statuses it showed, each printed as it
// came; after Connect, from the joined status on.
struct Watched {
	OwnedSource owned;
	std::vector<std::string> statuses{""}; // the one it started from first

	Watched(Rig &rig, const char *name) : owned(MakeSource(name, rig.Link(), "p0")) {}
	obs_source_t *source() const { return owned.source; }
	// False, said under the mode's name, when the source never connected.
	bool Connect(const char *mode)
	{
		if (!ConnectAndSee(owned.source)) {
			std::printf("%s: never connected\n", mode);
			return false;
		}
		statuses = {Read(owned.source).status};
		return true;
	}
	const std::string &Joined() const { return statuses.front(); }
	// Keeps and prints the status when it changed, timed from `from`.
	void Note(Clock::time_point from)
	{
		const Panel panel = Read(owned.source);
		if (panel.status != statuses.back()) {
			statuses.push_back(panel.status);
			std::printf("  %6.1f s  %s (style %d)\n", Since(from), panel.status.c_str(), panel.status_kind);
		}
	}
};

// Link down for `down` seconds: what the status says meanwhile, and how long
// after the restore the picture and the joined status are back.
int Cut(Rig &rig, int down)
{
	Watched watched(rig, "Fault cut");
	if (!watched.Connect("cut"))
		return 1;
	obs_source_t *source = watched.source();
	if (!CutLink(true)) {
		std::printf("cut: nft failed\n");
		return 1;
	}
	const auto cut_at = Clock::now();
	while (Since(cut_at) < down) {
		TakeFrame(source);
		watched.Note(cut_at);
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
	}
	CutLink(false);
	const auto restored = Clock::now();
	double picture = -1, status = -1;
	while (Since(restored) < 120 && (picture < 0 || status < 0)) {
		if (picture < 0 && TakeFrame(source))
			picture = Since(restored);
		watched.Note(cut_at);
		if (status < 0 && watched.statuses.back() == watched.Joined())
			status = Since(restored);
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
	}
	std::printf("cut %d s: picture back %.1f s after the restore (frozen %.1f s), status back %.1f s after\n", down,
		    picture, picture + down, status);
	bool ok = picture >= 0 && status >= 0;
	if (down >= 20) {
		// The engine raises reconnecting after about 14 s without an answer.
		bool warned = false;
		for (const std::string &s : watched.statuses)
			warned = warned || s.find("Reconnecting") != std::string::npos;
		if (!warned)
			std::printf("cut %d s: the status never said Reconnecting\n", down);
		ok = ok && warned;
	}
	return ok ? 0 : 1;
}

// The server's port takes connections again.
bool ServerUp(const std::string &url)
{
	const std::string rest = url.substr(url.find("//") + 2);
	sockaddr_in addr{};
	addr.sin_family = AF_INET;
	addr.sin_port = htons(static_cast<uint16_t>(PortOf(url)));
	inet_pton(AF_INET, rest.substr(0, rest.find(':')).c_str(), &addr.sin_addr);
	const int fd = socket(AF_INET, SOCK_STREAM, 0);
	const bool up = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
	close(fd);
	return up;
}

// The server killed and started again `gone` seconds later: the source
// rejoins by itself.
int Restart(Rig &rig, int gone)
{
	Watched watched(rig, "Fault restart");
	if (!watched.Connect("restart"))
		return 1;
	obs_source_t *source = watched.source();
	kill(rig.stack.info.value("server_pid", 0), SIGKILL);
	const auto killed = Clock::now();
	while (Since(killed) < gone) {
		TakeFrame(source);
		watched.Note(killed);
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
	}
	rig.stack.send("restart");
	while (!ServerUp(rig.stack.url) && Since(killed) < gone + 60)
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
	const auto up = Clock::now();
	double picture = -1;
	while (Since(up) < 120 && picture < 0) {
		if (TakeFrame(source))
			picture = Since(up);
		watched.Note(killed);
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
	}
	std::printf("server gone %d s: picture back %.1f s after the server was up again (its publisher joins "
		    "anew meanwhile); status '%s'\n",
		    gone, picture, Read(source).status.c_str());
	return picture >= 0 && Read(source).status == watched.Joined() ? 0 : 1;
}

struct StoppedServer {
	int pid;
	explicit StoppedServer(int pid) : pid(pid) { kill(pid, SIGSTOP); }
	~StoppedServer() { kill(pid, SIGCONT); }
};

// Connect against a server that takes the connection and never answers: the
// button reads Cancel, and a click abandons the join at once.
int StallCancel(Rig &rig)
{
	OwnedSource owned(MakeSource("Fault cancel", rig.Link(), "p0"));
	obs_source_t *source = owned.source;
	{
		StoppedServer stopped(rig.stack.info.value("server_pid", 0));
		Click(source, "connect");
		// Well inside the join's 15 s.
		std::this_thread::sleep_for(seconds(2));
		const Panel busy = Read(source);
		std::printf("stalled join after 2 s: status '%s', button '%s'\n", busy.status.c_str(),
			    busy.button_text.c_str());
		if (busy.button_text != "Cancel" || !busy.button_enabled)
			return 1;
		const auto clicked = Clock::now();
		Click(source, "connect");
		const double took = Since(clicked);
		const Panel after = Read(source);
		std::printf("Cancel: %.4f s for the click; status '%s', button '%s'\n", took, after.status.c_str(),
			    after.button_text.c_str());
		if (after.status != "Not connected." || after.button_text != "Connect")
			return 1;
	}
	// The server goes on; the next Connect joins.
	if (!ConnectAndSee(source)) {
		std::printf("stall-cancel: the Connect after the Cancel did not join\n");
		return 1;
	}
	std::printf("stall-cancel: joined after the server went on\n");
	return 0;
}

// Removal of a source whose join stalls, beside the removal of one that
// never connected.
int StallRemove(Rig &rig)
{
	OwnedSource control(MakeSource("Fault control", rig.Link(), "p0"));
	auto start = Clock::now();
	control.Release();
	const double idle = Since(start);

	OwnedSource owned(MakeSource("Fault remove", rig.Link(), "p0"));
	double stalled = 0;
	{
		StoppedServer stopped(rig.stack.info.value("server_pid", 0));
		Click(owned.source, "connect");
		std::this_thread::sleep_for(seconds(2));
		start = Clock::now();
		owned.Release();
		stalled = Since(start);
	}
	std::printf("removal during a stalled join: %.4f s (a source never connected: %.4f s)\n", stalled, idle);
	// OBS's destruction thread, which a scene-collection switch and OBS's
	// quit wait for, must not wait for the join (15 s).
	return stalled < idle + 1.0 ? 0 : 1;
}

bool Logged(const ObsTestHost &obs, const std::string &part)
{
	for (const std::string &line : obs.Lines())
		if (line.find(part) != std::string::npos)
			return true;
	return false;
}

// Everything but the signalling blocked for `blocked` seconds while a source
// joins, another one joined before: the engine's join outlives the backend's
// wait, and its late answer must be finished, or the engine fails every room
// of the process 15 s later. Both sources are watched well past that.
int MediaBlock(Rig &rig, const ObsTestHost &obs, int blocked)
{
	OwnedSource other(MakeSource("Fault other", rig.Link(), "p0"));
	Watched owned(rig, "Fault blocked");
	if (!ConnectAndSee(other.source)) {
		std::printf("media-block: the other source never connected\n");
		return 1;
	}
	if (!CutLink(true, PortOf(rig.stack.url))) {
		std::printf("media-block: nft failed\n");
		return 1;
	}
	const auto clicked = Clock::now();
	Click(owned.source(), "connect");
	while (Since(clicked) < blocked) {
		owned.Note(clicked);
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
	}
	CutLink(false);
	const auto restored = Clock::now();
	double other_back = -1;
	// Past the engine's 15 s after a late answer, which would come by the
	// restore or soon after.
	while (Since(restored) < 25) {
		if (other_back < 0 && TakeFrame(other.source))
			other_back = Since(restored);
		owned.Note(clicked);
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
	}
	const bool failed_engine = Logged(obs, "the engine failed");
	const bool late_finished = Logged(obs, "finished and left");
	bool joined = Connected(owned.source());
	double again = -1;
	if (!joined) {
		const auto start = Clock::now();
		joined = ConnectAndSee(owned.source());
		again = joined ? Since(start) : -1;
	}
	const bool other_alive = WaitWithUi([&] { return TakeFrame(other.source); }, seconds(5));
	std::printf("media blocked %d s during a join: the other source's picture back %.1f s after the restore, "
		    "still live %d; a late join answer finished %d; the engine failed %d; the blocked source "
		    "joined %d (a new Connect took %.1f s)\n",
		    blocked, other_back, other_alive, late_finished, failed_engine, joined, again);
	return !failed_engine && other_back >= 0 && other_alive && joined ? 0 : 1;
}

int Usage()
{
	std::fprintf(stderr, "usage: nerla-faults cut SECONDS | restart SECONDS | media-block SECONDS | stall-cancel | "
			     "stall-remove (inside netns-run --pair)\n");
	return 2;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 2 || !ServerHost())
		return Usage();
	const std::string mode = argv[1];
	const int down = argc > 2 ? std::atoi(argv[2]) : 0;
	if ((mode == "cut" || mode == "restart" || mode == "media-block") && down <= 0)
		return Usage();
	UnsetProxies();

	Rig rig;
	if (!StartRig(rig, "nerla-faults", {Publisher("p0", 640, 360, 30)}))
		return 1;
	int status = 1;
	{
		Host host;
		if (!host.ok)
			return HostFailed("nerla-faults", host.obs);
		if (mode == "cut")
			status = Cut(rig, down);
		else if (mode == "restart")
			status = Restart(rig, down);
		else if (mode == "media-block")
			status = MediaBlock(rig, host.obs, down);
		else if (mode == "stall-cancel")
			status = StallCancel(rig);
		else if (mode == "stall-remove")
			status = StallRemove(rig);
		else
			status = Usage();
		if (status != 0)
			PrintLastLines(host.obs, 60);
	}
	std::fflush(stdout);
	return status;
}
