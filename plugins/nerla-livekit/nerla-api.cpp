// The transfer: one POST to the service, cancellable, bounded in time and
// size.
#include "nerla-api.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <new>

namespace {

using CurlPtr = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using MultiPtr = std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)>;
using SlistPtr = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

const char kMonitorPath[] = "/api/conferencing/monitor";

int Progress(void *cancel, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept
{
	return static_cast<const std::atomic<bool> *>(cancel)->load() ? 1 : 0;
}

// Runs the transfer in a multi handle, so that a cancel is seen within 100 ms
// also while the service is silent: curl_easy_perform calls its progress
// callback only about once a second then.
CURLcode Perform(CURL *curl, const std::atomic<bool> *cancel, bool &cancelled)
{
	MultiPtr multi(curl_multi_init(), &curl_multi_cleanup);
	if (!multi || curl_multi_add_handle(multi.get(), curl) != CURLM_OK)
		return CURLE_OUT_OF_MEMORY;
	CURLcode result = CURLE_OK;
	int running = 1;
	// CURLOPT_TIMEOUT ends every transfer within ten seconds, which bounds
	// the loop.
	while (running) {
		if (cancel && cancel->load()) {
			cancelled = true;
			break;
		}
		if (curl_multi_perform(multi.get(), &running) != CURLM_OK ||
		    (running && curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr) != CURLM_OK)) {
			result = CURLE_OUT_OF_MEMORY;
			break;
		}
	}
	int left = 0;
	while (CURLMsg *message = curl_multi_info_read(multi.get(), &left))
		if (message->msg == CURLMSG_DONE && message->easy_handle == curl)
			result = message->data.result;
	curl_multi_remove_handle(multi.get(), curl);
	if (cancel && cancel->load() && result == CURLE_ABORTED_BY_CALLBACK)
		cancelled = true;
	return result;
}

NerlaFault Fetch(const std::string &link, const std::string &password, const std::string &name, NerlaWatchAccess &out,
		 const std::atomic<bool> *cancel, const NerlaServiceHosts &hosts)
{
	NerlaMeetingLink parsed;
	NerlaFault fault = NerlaParseMeetingLink(link, name, parsed, hosts);
	if (!fault)
		fault = NerlaRequestSendable(parsed, password);
	if (fault)
		return fault;

	const std::string json = NerlaRequestBody(parsed, password);
	CurlPtr curl(curl_easy_init(), &curl_easy_cleanup);
	if (!curl)
		return NerlaFault(NerlaFaultKind::Failed);

	const std::string url = parsed.base_address + kMonitorPath;
	SlistPtr headers(curl_slist_append(nullptr, "Content-Type: application/json"), &curl_slist_free_all);
	std::string response;

	// Redirects stay unfollowed and TLS verification stays at libcurl's
	// default (on). No signals: the module runs among OBS's threads.
	curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
	curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
	curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, json.c_str());
	curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 10L);
	curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &NerlaWriteBody);
	curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &response);
	curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
	if (cancel) {
		curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, &Progress);
		curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, cancel);
		curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
	}

	bool cancelled = false;
	const CURLcode result = Perform(curl.get(), cancel, cancelled);
	long status = 0;
	curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
	// A connection made, or a request sent, tells a silent service from
	// one never reached.
	curl_off_t connected_us = 0;
	long request_bytes = 0;
	curl_easy_getinfo(curl.get(), CURLINFO_CONNECT_TIME_T, &connected_us);
	curl_easy_getinfo(curl.get(), CURLINFO_REQUEST_SIZE, &request_bytes);
	const bool reached = connected_us > 0 || request_bytes > 0;
	headers.reset();
	curl.reset();

	if (cancelled)
		return NerlaFault(NerlaFaultKind::Cancelled);
	// Too long an answer, stopped by NerlaWriteBody: it arrived, but is no
	// answer.
	if (result == CURLE_WRITE_ERROR)
		return NerlaFault(NerlaFaultKind::BadAnswer);
	if (result == CURLE_OPERATION_TIMEDOUT && reached)
		return NerlaFault(NerlaFaultKind::NoAnswer);
	if (result != CURLE_OK)
		return NerlaFault(NerlaFaultKind::Failed, curl_easy_strerror(result));
	return NerlaEvaluateAnswer(status, response, out, {password, parsed.invite_token, parsed.meeting_code});
}

} // namespace

size_t NerlaWriteBody(char *data, size_t size, size_t count, void *buffer) noexcept
{
	auto *body = static_cast<std::string *>(buffer);
	const size_t bytes = size * count;
	if (bytes > kNerlaMaxAnswerBytes - std::min(body->size(), kNerlaMaxAnswerBytes))
		return 0;
	try {
		body->append(data, bytes);
	} catch (const std::bad_alloc &) {
		return 0;
	}
	return bytes;
}

NerlaFault NerlaFetchWatchAccess(const std::string &link, const std::string &password, const std::string &name,
				 NerlaWatchAccess &out, const std::atomic<bool> *cancel, const NerlaServiceHosts &hosts)
{
	try {
		return Fetch(link, password, name, out, cancel, hosts);
	} catch (const std::bad_alloc &) {
		// The worker thread must not end in std::terminate.
		out = NerlaWatchAccess();
		return NerlaFault(NerlaFaultKind::Failed);
	}
}
