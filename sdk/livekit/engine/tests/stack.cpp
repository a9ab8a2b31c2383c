/*
 * Runs stack.py as a child process and talks to it in lines over two pipes. start() spawns it and
 * reads one JSON line, which fills info and the connection fields; token() later searches info.
 * command() writes a JSON request and takes the next line as its answer, so only the order of the
 * lines pairs them. stop() closes the pipes and reaps the child.
 */
#include "stack.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace {

constexpr const char *kPython = "/usr/bin/python3";

std::string stackScript()
{
	return std::string(NERLA_TEST_SOURCE_DIR) + "/tests/livekit/stack.py";
}

// One line from fd within the time-out; false on end of file or time-out.
bool readLine(int fd, std::string &line, std::chrono::seconds timeout)
{
	// Fixed once, so the time-out covers the whole line and not each byte.
	auto deadline = std::chrono::steady_clock::now() + timeout;
	line.clear();
	for (;;) {
		auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
										  std::chrono::steady_clock::now());
		// Less than a millisecond left rounds to 0 and ends the wait; a negative value would make
		// poll() wait without limit.
		if (left.count() <= 0)
			return false;
		pollfd p{fd, POLLIN, 0};
		int n = poll(&p, 1, static_cast<int>(left.count()));
		if (n <= 0)
			continue;
		char c;
		// One byte at a time, because nothing is buffered between calls: whatever follows the
		// newline stays in the pipe for the next one.
		ssize_t got = read(fd, &c, 1);
		if (got <= 0)
			return false;
		if (c == '\n')
			return true;
		line.push_back(c);
	}
}

} // namespace

void UnsetProxies()
{
	for (const char *name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
		unsetenv(name);
}

bool Stack::spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env, Child &child,
		  std::string *error)
{
	int in[2], out[2];
	// Close-on-exec keeps the parent's ends out of the child. If the child inherited the write end
	// of its own input, closing ours would never give it end of file.
	if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
		*error = "pipe failed";
		return false;
	}
	std::vector<std::string> environment;
	for (char **e = environ; *e; e++)
		environment.push_back(*e);
	environment.insert(environment.end(), env.begin(), env.end());
	// These point into argv and environment, so both must be complete before the pointers are
	// taken. All of it is built before fork(), as allocating in the child of a threaded process
	// can deadlock.
	std::vector<char *> args, envp;
	for (const auto &a : argv)
		args.push_back(const_cast<char *>(a.c_str()));
	args.push_back(nullptr);
	for (const auto &e : environment)
		envp.push_back(const_cast<char *>(e.c_str()));
	envp.push_back(nullptr);
	int pid = fork();
	if (pid == 0) {
		// The copies dup2() makes lack the close-on-exec flag, so they survive execve().
		dup2(in[0], 0);
		dup2(out[1], 1);
		execve(args[0], args.data(), envp.data());
		// Reached only if execve() failed. spawn() still returns true then, and the caller notices
		// by end of file on the child's output.
		_exit(127);
	}
	// The child's ends must go here too: with out[1] open, a dead child would look like a time-out
	// instead of end of file.
	close(in[0]);
	close(out[1]);
	if (pid < 0) {
		close(in[1]);
		close(out[0]);
		*error = "fork failed";
		return false;
	}
	child.pid = pid;
	child.stdin_fd = in[1];
	child.stdout_fd = out[0];
	return true;
}

void Stack::end(Child &child)
{
	// Covers a child never started and one already ended, so the destructor may follow an explicit
	// stop().
	if (child.pid <= 0)
		return;
	close(child.stdin_fd);
	close(child.stdout_fd);
	// Closing its standard input stops it; bounded, then forced.
	for (int i = 0; i < 150; i++) {
		if (waitpid(child.pid, nullptr, WNOHANG) == child.pid) {
			child.pid = -1;
			return;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
	}
	// Comes after 150 waits of 100 ms, about 15 seconds; SIGKILL follows 2 seconds later, and the
	// last waitpid() reaps the child.
	kill(child.pid, SIGTERM);
	std::this_thread::sleep_for(std::chrono::seconds(2));
	kill(child.pid, SIGKILL);
	waitpid(child.pid, nullptr, 0);
	child.pid = -1;
}

bool Stack::send(const std::string &line)
{
	if (server_.pid <= 0)
		return false;
	const std::string text = line + "\n";
	// A partial write counts as failure, and no answer is read.
	return write(server_.stdin_fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

bool Stack::start(const std::vector<nlohmann::json> &publishers, const std::vector<std::string> &viewers,
		  std::string *error)
{
	std::vector<std::string> argv{kPython, stackScript(), "serve"};
	for (const auto &p : publishers) {
		argv.push_back("--publisher");
		argv.push_back(p.dump());
	}
	for (const auto &v : viewers) {
		argv.push_back("--viewer");
		argv.push_back(v);
	}
	if (!spawn(argv, {}, server_, error))
		return false;
	std::string line;
	// From here on a failure leaves the child running until stop() or the destructor ends it.
	if (!readLine(server_.stdout_fd, line, std::chrono::seconds(120))) {
		*error = "stack.py printed no line";
		return false;
	}
	try {
		// A missing key or a wrong type throws, and the catch turns that into false with the
		// reason in error.
		info = nlohmann::json::parse(line);
		url = info.at("url").get<std::string>();
		http_url = info.at("http_url").get<std::string>();
		api_key = info.at("api_key").get<std::string>();
		api_secret = info.at("api_secret").get<std::string>();
	} catch (const std::exception &e) {
		*error = std::string("stack.py's line: ") + e.what();
		return false;
	}
	return true;
}

std::string Stack::token(const std::string &identity) const
{
	// Throws unless start() has filled info; an identity not listed gives an empty string.
	for (const auto &t : info.at("tokens"))
		if (t.at("identity") == identity)
			return t.at("token").get<std::string>();
	return {};
}

bool Stack::command(const std::string &identity, const std::string &name, nlohmann::json *result, std::string *error)
{
	// dump() escapes newlines inside strings, so the one added here is the only one and ends the
	// request.
	std::string line = nlohmann::json{{"identity", identity}, {"command", name}}.dump() + "\n";
	// A stack.py that has ended fails the write instead of killing the test
	// with SIGPIPE: blocked for this thread, and a pending one taken.
	sigset_t pipe_signal, before;
	sigemptyset(&pipe_signal);
	sigaddset(&pipe_signal, SIGPIPE);
	pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
	bool written = true;
	// The pipe may take only part of the line, so the rest is sent from where the last write
	// stopped.
	for (size_t done = 0; written && done < line.size();) {
		ssize_t n = write(server_.stdin_fd, line.data() + done, line.size() - done);
		written = n > 0;
		done += written ? static_cast<size_t>(n) : 0;
	}
	if (!written) {
		// The zero time-out returns at once if the write failed without raising the signal. This
		// must precede restoring the mask, which would deliver a pending SIGPIPE.
		timespec none{0, 0};
		sigtimedwait(&pipe_signal, nullptr, &none);
	}
	pthread_sigmask(SIG_SETMASK, &before, nullptr);
	if (!written) {
		*error = "stack.py took no command";
		return false;
	}
	if (!readLine(server_.stdout_fd, line, std::chrono::seconds(60))) {
		*error = "stack.py did not answer " + name;
		return false;
	}
	try {
		auto answer = nlohmann::json::parse(line);
		// An answer without "ok" counts as refused.
		if (!answer.value("ok", false)) {
			*error = answer.value("error", std::string("refused"));
			return false;
		}
		if (result)
			*result = answer.value("result", nlohmann::json());
	} catch (const std::exception &e) {
		*error = std::string("stack.py's answer: ") + e.what();
		return false;
	}
	return true;
}

void Stack::stop()
{
	end(server_);
}
