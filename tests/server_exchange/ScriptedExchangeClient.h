#pragma once

#include "server_exchange/ExchangeClient.h"
#include "server_exchange/ServerExchange.h"

#include <QStringList>

#include <deque>
#include <functional>
#include <optional>
#include <vector>

// A stand-in for the HTTPS client: records what the exchange sends and answers posts from a
// script, raising the post's own events before Post returns, as the real client does. The outcome
// of a GET is raised by the test through the exchange's event handlers.
class ScriptedExchangeClient final : public ExchangeClient {
public:
    struct SentPost {
        QString Url;
        QByteArray Body;
    };

    explicit ScriptedExchangeClient(ServerExchange& Exchange)
        : exchange(Exchange)
    {
    }

    QStringList Gets;
    std::vector<SentPost> Posts;
    QString ProxyHost = QStringLiteral("(not set)");
    int ProxyPort = -1;
    int Timeout = 0;
    // Replies to the next posts; nothing: the post fails without a reply. When the script is
    // empty a post gets an empty reply with status 200.
    std::deque<std::optional<ExchangeReply>> PostReplies;
    // Runs inside every post, before its reply is handed over.
    std::function<void()> DuringPost;

    void SetProxy(const QString& Host, int Port) override
    {
        ProxyHost = Host;
        ProxyPort = Port;
    }
    void SetResponseTimeout(int Milliseconds) override { Timeout = Milliseconds; }
    void Get(const QString& Url) override { Gets << Url; }
    std::optional<ExchangeReply> Post(const QString& Url, const QByteArray& Body) override
    {
        Posts.push_back({ Url, Body });
        if (DuringPost)
            DuringPost();
        std::optional<ExchangeReply> reply
            = ExchangeReply { 200, QStringLiteral("OK"), QString(), QString() };
        if (!PostReplies.empty()) {
            reply = PostReplies.front();
            PostReplies.pop_front();
        }
        if (!reply) {
            exchange.RequestFailed(QStringLiteral("Не вдалося з'єднатися із сервером"), true);
            exchange.RequestThrew(QStringLiteral("Не вдалося з'єднатися із сервером"));
            return std::nullopt;
        }
        exchange.RequestCompleted(*reply);
        return reply;
    }
    void Shutdown(int) override { }

    static ExchangeReply Ok(const QString& Body) { return { 200, QStringLiteral("OK"), QString(), Body }; }

private:
    ServerExchange& exchange;
};
