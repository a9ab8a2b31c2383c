// The service's server: its thread, its stop, and what it was asked.
#include "dev-service.h"

#include <httplib.h>

#include <chrono>

namespace nerla_dev {

DevService::DevService(std::vector<Meeting> meetings, ServiceOptions options)
	: meetings_(std::move(meetings)), options_(std::move(options))
{
}

DevService::~DevService()
{
	Stop();
}

int DevService::Start(int port)
{
	std::string error;
	if (server_ || !CheckMinting(meetings_, options_, error))
		return -1;
	if (!options_.cert_path.empty() && !options_.key_path.empty())
		server_ = std::make_unique<httplib::SSLServer>(options_.cert_path.c_str(), options_.key_path.c_str());
	else
		server_ = std::make_unique<httplib::Server>();
	if (!server_->is_valid()) {
		server_.reset();
		return -1;
	}
	// One request per connection, so that stopping never waits for an
	// idle keep-alive connection.
	server_->set_keep_alive_max_count(1);
	server_->Post(".*", [this](const httplib::Request &req, httplib::Response &res) { Handle(req, res); });

	int bound = port == 0 ? server_->bind_to_any_port("127.0.0.1") : port;
	if (port != 0 && !server_->bind_to_port("127.0.0.1", port))
		bound = -1;
	if (bound <= 0) {
		server_.reset();
		return -1;
	}
	port_ = bound;
	{
		std::lock_guard<std::mutex> lock(mutex_);
		stopping_ = false;
	}
	listen_returned_ = false;
	thread_ = std::thread([this] {
		server_->listen_after_bind();
		listen_returned_ = true;
	});
	// stop() does nothing before the server runs, so a Stop right after
	// Start would leave the thread listening for ever.
	while (!server_->is_running() && !listen_returned_)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	if (listen_returned_) {
		thread_.join();
		server_.reset();
		port_ = -1;
		return -1;
	}
	return port_;
}

void DevService::Stop()
{
	{
		std::lock_guard<std::mutex> lock(mutex_);
		stopping_ = true;
	}
	stop_cv_.notify_all();
	if (server_)
		server_->stop();
	if (thread_.joinable())
		thread_.join();
	server_.reset();
}

std::vector<ReceivedRequest> DevService::Requests() const
{
	std::lock_guard<std::mutex> lock(mutex_);
	return requests_;
}

void DevService::Log(const std::string &line) const
{
	if (options_.log)
		options_.log(line);
}

bool DevService::IsStopping() const
{
	std::lock_guard<std::mutex> lock(mutex_);
	return stopping_;
}

bool DevService::WaitOrStop(int ms)
{
	std::unique_lock<std::mutex> lock(mutex_);
	if (ms < 0)
		stop_cv_.wait(lock, [this] { return stopping_; });
	else
		stop_cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
	return stopping_;
}

void DevService::Handle(const httplib::Request &req, httplib::Response &res)
{
	ReceivedRequest request{req.method, req.path, req.get_header_value("Content-Type"), req.body};
	{
		std::lock_guard<std::mutex> lock(mutex_);
		requests_.push_back(request);
	}
	std::string what;
	Answer(request, res, what);
	// The meeting code, password and tokens stay out of the log.
	Log(request.method + " " + request.path + " -> " + std::to_string(res.status) + " " + what);
}

} // namespace nerla_dev
