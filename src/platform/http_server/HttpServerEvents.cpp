/*
 * Default event bodies leave request and reply untouched, so an owner overrides only what it
 * needs; IntakeFailed calls the virtual Exception, so overriding that one also catches failed
 * intakes.
 */
#include "platform/http_server/HttpServerEvents.h"

void HttpServerEvents::CommandGet(HttpRequest&, HttpResponse&) { }

void HttpServerEvents::CommandOther(HttpRequest&, HttpResponse&) { }

void HttpServerEvents::CommandError(HttpRequest&, HttpResponse&, const std::string&) { }

void HttpServerEvents::IntakeFailed(const std::string& Message, HttpResponse&)
{
    Exception(Message);
}

void HttpServerEvents::Exception(const std::string&) { }

void HttpServerEvents::ListenException(const std::string&) { }

void HttpServerEvents::Status(const std::string&) { }
