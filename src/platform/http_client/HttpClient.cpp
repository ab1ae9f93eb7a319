#include "platform/http_client/HttpClient.h"

#include "platform/http_client/HttpTransfer.h"

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

const char* const UnknownHandlerError = "Невідома помилка під час обробки відповіді сервера";

void ReportFailure(HttpClientEvents& Events, const HttpFailure& Failure)
{
    // An owner's report that throws has nowhere to go; the second report is made all the same.
    try {
        Events.RequestError(Failure);
    } catch (...) {
    }
    try {
        Events.RequestException(Failure.Text);
    } catch (...) {
    }
}

// Tells the owner how a request ended; true when RequestCompleted took the reply without throwing.
bool Deliver(HttpClientEvents& Events, const TransferOutcome& Outcome)
{
    const auto* reply = std::get_if<HttpReply>(&Outcome);
    if (reply == nullptr) {
        ReportFailure(Events, std::get<HttpFailure>(Outcome));
        return false;
    }
    HttpFailure failure;
    try {
        Events.RequestCompleted(*reply);
        return true;
    } catch (const std::exception& e) {
        failure.Text = e.what();
    } catch (...) {
        failure.Text = UnknownHandlerError;
    }
    ReportFailure(Events, failure);
    return false;
}

} // namespace

struct HttpClient::Impl {
    // What a request's thread and its dispatched work share with the client. Both may outlive the
    // client: work still queued at the event thread when the client is destroyed finds Closed set
    // and does nothing.
    struct Shared {
        Shared(HttpClientEvents& Events, Dispatcher ToEventThread)
            : events(Events)
            , dispatcher(std::move(ToEventThread))
        {
        }
        HttpClientEvents& events;
        const Dispatcher dispatcher;

        std::mutex mutex;
        std::condition_variable changed;
        bool closed = false; // Shutdown was called: no more events, no new requests
        std::size_t running = 0; // GETs whose threads have not finished
        std::atomic<bool> cancel = false; // cut running transfers off
        std::atomic<bool> cancelPosts = false; // cut running posts off: nobody waits for their replies
    };

    struct Worker {
        std::thread Thread;
        std::shared_ptr<std::atomic<bool>> Finished;
    };

    Impl(HttpClientEvents& Events, Dispatcher ToEventThread)
        : shared(std::make_shared<Shared>(Events, std::move(ToEventThread)))
    {
    }

    bool Closed() const
    {
        std::lock_guard lock(shared->mutex);
        return shared->closed;
    }

    // The request with the settings and credentials of this moment; Failure is set when the
    // credentials could not be had.
    TransferRequest Prepare(
        const std::string& Url, std::optional<std::string> Body, std::optional<HttpFailure>& Failure);
    // Joins the threads of finished GETs; with workersMutex held.
    void ReapFinished();

    static void RunGet(std::shared_ptr<Shared> State, TransferRequest Request,
        std::optional<HttpFailure> Failure, std::shared_ptr<std::atomic<bool>> Finished);
    static std::function<void()> DeliveryWork(
        const std::shared_ptr<Shared>& State, TransferOutcome Outcome, std::shared_ptr<bool> Ran);
    static void DispatchAndWait(const std::shared_ptr<Shared>& State, TransferOutcome Outcome);

    const std::shared_ptr<Shared> shared;

    mutable std::mutex settingsMutex;
    TransferSettings settings;

    std::mutex workersMutex; // also keeps Get and Shutdown apart, so that no thread escapes the join
    std::list<Worker> workers;
};

TransferRequest HttpClient::Impl::Prepare(
    const std::string& Url, std::optional<std::string> Body, std::optional<HttpFailure>& Failure)
{
    TransferRequest request;
    request.Url = Url;
    request.PostBody = std::move(Body);
    {
        std::lock_guard lock(settingsMutex);
        request.Settings = settings;
    }
    auto credentials = std::make_unique<TransferCredentials>();
    try {
        if (shared->events.ServerCredentials(credentials->User, credentials->Password))
            request.Credentials = std::move(credentials);
    } catch (const std::exception& e) {
        Failure = HttpFailure { HttpFailureKind::Other,
            std::string("Не вдалося отримати облікові дані сервера: ") + e.what() };
    } catch (...) {
        Failure = HttpFailure { HttpFailureKind::Other, "Не вдалося отримати облікові дані сервера" };
    }
    return request;
}

void HttpClient::Impl::ReapFinished()
{
    for (auto it = workers.begin(); it != workers.end();) {
        if (it->Finished->load()) {
            it->Thread.join();
            it = workers.erase(it);
        } else {
            ++it;
        }
    }
}

std::function<void()> HttpClient::Impl::DeliveryWork(
    const std::shared_ptr<Shared>& State, TransferOutcome Outcome, std::shared_ptr<bool> Ran)
{
    return [State, Outcome = std::move(Outcome), Ran = std::move(Ran)] {
        bool closed = false;
        {
            std::lock_guard lock(State->mutex);
            closed = State->closed;
        }
        if (!closed)
            Deliver(State->events, Outcome);
        {
            std::lock_guard lock(State->mutex);
            *Ran = true;
        }
        State->changed.notify_all();
    };
}

void HttpClient::Impl::DispatchAndWait(const std::shared_ptr<Shared>& State, TransferOutcome Outcome)
{
    if (std::lock_guard lock(State->mutex); State->closed)
        return;
    auto ran = std::make_shared<bool>(false);
    try {
        State->dispatcher(DeliveryWork(State, std::move(Outcome), ran));
    } catch (...) {
        return; // nothing was queued, so there is nothing to wait for
    }
    std::unique_lock lock(State->mutex);
    State->changed.wait(lock, [&] { return *ran || State->closed; });
}

void HttpClient::Impl::RunGet(std::shared_ptr<Shared> State, TransferRequest Request,
    std::optional<HttpFailure> Failure, std::shared_ptr<std::atomic<bool>> Finished)
{
    TransferOutcome outcome = Failure ? TransferOutcome(*Failure) : PerformTransfer(Request, State->cancel);
    Request.Credentials.reset();
    DispatchAndWait(State, std::move(outcome));
    Finished->store(true);
    {
        std::lock_guard lock(State->mutex);
        --State->running;
    }
    State->changed.notify_all();
}

HttpClient::HttpClient(HttpClientEvents& Events, Dispatcher ToEventThread)
    : impl(std::make_unique<Impl>(Events, std::move(ToEventThread)))
{
}

HttpClient::~HttpClient()
{
    Shutdown(std::chrono::seconds(3));
}

void HttpClient::SetProxy(const std::string& Host, int Port)
{
    std::lock_guard lock(impl->settingsMutex);
    impl->settings.ProxyHost = Host;
    impl->settings.ProxyPort = Port;
}

void HttpClient::SetResponseTimeout(std::chrono::milliseconds Timeout)
{
    std::lock_guard lock(impl->settingsMutex);
    impl->settings.Timeout = Timeout;
}

std::chrono::milliseconds HttpClient::ResponseTimeout() const
{
    std::lock_guard lock(impl->settingsMutex);
    return impl->settings.Timeout;
}

void HttpClient::SetExtraCaFile(const std::string& Path)
{
    std::lock_guard lock(impl->settingsMutex);
    impl->settings.ExtraCaFile = Path;
}

void HttpClient::SetMaxReplyBytes(std::size_t Bytes)
{
    std::lock_guard lock(impl->settingsMutex);
    impl->settings.MaxReplyBytes = Bytes;
}

void HttpClient::Get(const std::string& Url)
{
    if (impl->Closed())
        return;
    std::optional<HttpFailure> failure;
    TransferRequest request = impl->Prepare(Url, std::nullopt, failure);

    std::lock_guard workersLock(impl->workersMutex);
    impl->ReapFinished();
    const auto& shared = impl->shared;
    {
        std::lock_guard lock(shared->mutex);
        if (shared->closed)
            return;
        ++shared->running;
    }
    auto finished = std::make_shared<std::atomic<bool>>(false);
    try {
        std::thread thread(&Impl::RunGet, shared, std::move(request), std::move(failure), finished);
        impl->workers.push_back(Impl::Worker { std::move(thread), std::move(finished) });
    } catch (const std::system_error& e) {
        {
            std::lock_guard lock(shared->mutex);
            --shared->running;
        }
        shared->changed.notify_all();
        // No thread to wait on: the failure is queued for the event thread and not waited for.
        const HttpFailure noThread { HttpFailureKind::Other,
            std::string("Не вдалося почати запит до сервера (") + e.what() + ")" };
        try {
            shared->dispatcher(Impl::DeliveryWork(shared, noThread, std::make_shared<bool>(false)));
        } catch (...) {
        }
    }
}

std::optional<HttpReply> HttpClient::Post(const std::string& Url, const std::string& Body)
{
    if (impl->Closed())
        return std::nullopt;
    std::optional<HttpFailure> failure;
    TransferRequest request = impl->Prepare(Url, Body, failure);
    TransferOutcome outcome
        = failure ? TransferOutcome(*failure) : PerformTransfer(request, impl->shared->cancelPosts);
    request.Credentials.reset();
    if (impl->Closed())
        return std::nullopt;
    // A reply whose RequestCompleted threw was reported as a failure, and is one for the caller too.
    if (!Deliver(impl->shared->events, outcome))
        return std::nullopt;
    return std::get<HttpReply>(std::move(outcome));
}

void HttpClient::Shutdown(std::chrono::milliseconds Grace)
{
    const auto& shared = impl->shared;
    {
        std::unique_lock lock(shared->mutex);
        shared->closed = true;
        shared->cancelPosts = true;
        // Wakes the threads waiting for their work to run at the event thread: it will do nothing.
        shared->changed.notify_all();
        // Transfers under way may finish within the grace (their replies are dropped) ...
        shared->changed.wait_for(lock, Grace, [&] { return shared->running == 0; });
    }
    // ... and the rest are cut off.
    shared->cancel = true;

    std::list<Impl::Worker> joining;
    {
        std::lock_guard lock(impl->workersMutex);
        joining.swap(impl->workers);
    }
    for (auto& worker : joining) {
        // Shutdown from an event run on a request's own thread (a dispatcher that runs work at
        // once) cannot join that thread; it ends by itself right after.
        if (worker.Thread.get_id() == std::this_thread::get_id())
            worker.Thread.detach();
        else
            worker.Thread.join();
    }
}

std::size_t HttpClient::RunningRequests() const
{
    std::lock_guard lock(impl->shared->mutex);
    return impl->shared->running;
}
