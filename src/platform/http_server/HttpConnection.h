#pragma once

#include "platform/http_server/HttpServer.h"

#include "platform/http_server/AcceptedSocket.h"

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <mutex>
#include <string>

class DeadlineStream;

// One accepted connection, served on its own thread: reads the header (within the header time-out,
// given up when the server stops), hands the request to the events, writes the reply and closes.
//
// While it waits for its client (for the header, for the body, or for the client to close after the
// reply) the server may ask it to give way to a newer connection: the wait then ends at once, and a
// connection that has no complete request yet gets the IntakeFailed reply.
class HttpConnection {
public:
    // Refuse: the connection is over the limit and gets the IntakeFailed reply at once.
    HttpConnection(AcceptedSocket Socket, HttpServerEvents& Events, const HttpServerOptions& Options,
        int StopDescriptor, bool Refuse);

    // Serves the one request; never throws.
    void Run();

    // From another worker's thread: ends the connection's wait for its client. False when it is not
    // waiting for its client (its request is being handled) or has given way already.
    bool GiveWay();
    // True once it gave way: its reading side is shut and it ends as soon as its reply is out.
    bool GaveWay();

private:
    enum class Phase { WaitingForClient, Working, GaveWay, Closed };

    struct Reading;

    void Serve();
    // The steps of serving: read the header (a failure is answered there), take the request, and
    // read its body when the handler asks for it. ReadHeader is false when nothing more is to be done.
    bool ReadHeader(Reading& From);
    void AnswerHeaderFailure(DeadlineStream& Stream, const boost::system::error_code& Ec);
    HttpRequest TakeRequest(Reading& From);
    // Reads the body into the Length bytes at Into and says how many came: exactly Length for a
    // body with a Content-Length, the whole body for a chunked one (longer: std::length_error).
    std::size_t ReadBody(Reading& From, bool ExpectsContinue, char* Into, std::size_t Length);
    // Routes a request to its event; false when the connection was lost while the handler read
    // the body (no reply is then sent).
    bool Dispatch(HttpRequest& Request, HttpResponse& Response);
    void WriteReply(DeadlineStream& Stream, const HttpResponse& Reply, bool HeadersOnly);
    // Tells the client why it is not served (the IntakeFailed reply) and closes.
    void Refuse(DeadlineStream& Stream, const std::string& Why);
    // Shuts our side and drops what the client still sends, for a short time.
    void Linger(DeadlineStream& Stream);
    // Moves from one phase to another; false when the phase was not From (the connection gave way).
    bool Enter(Phase From, Phase To);
    std::string GaveWayText() const;
    void Report(const std::string& Message) noexcept;

    AcceptedSocket socket;
    HttpServerEvents& events;
    const HttpServerOptions& options;
    int stopDescriptor;
    bool refuseAtOnce;

    std::mutex phaseMutex; // the phase, and the socket against closing while another thread shuts it
    Phase phase = Phase::WaitingForClient;
};
