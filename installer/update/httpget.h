#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>

class QNetworkReply;

// One HTTP GET. The network stack and the libraries it pulls in are loaded with the first request
// (openHttpSession), so that the installer's start does not pay for them.
class HttpGet {
public:
    enum class Error {
        None,
        // Ended by abort() or by the transfer time-out: Qt reports both alike.
        Cancelled,
        Other,
    };
    // Called in the thread that made the request; a handler may delete the request.
    struct Handlers {
        std::function<void(qint64 contentLength)> headers; // -1 without a Content-Length
        std::function<void()> readyRead;
        std::function<void(qint64 received, qint64 total)> progress;
        std::function<void()> finished;
    };

    virtual ~HttpGet() = default;
    virtual qint64 bytesAvailable() const = 0;
    virtual QByteArray readAll() = 0;
    // Ends the transfer; finished follows at once.
    virtual void abort() = 0;
    virtual Error error() const = 0;
    virtual QString errorString() const = 0;
    // The address that was asked for.
    virtual QUrl url() const = 0;
    // Identifies the reply for slots that name it; not to be used here.
    virtual QNetworkReply* reply() const = 0;
};

using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

// The requests of one job; it keeps their connections. Deleting it ends its requests: one that is
// still held afterwards reports nothing more and reads as cancelled.
class HttpSession {
public:
    virtual ~HttpSession() = default;
    // Redirects are followed, never from HTTPS to plain HTTP. A transfer that goes without data for
    // transferTimeout ends as Cancelled; at most readBufferSize bytes wait unread.
    virtual std::unique_ptr<HttpGet> get(const QUrl& url, const HttpHeaders& headers,
                                         std::chrono::milliseconds transferTimeout, qint64 readBufferSize,
                                         HttpGet::Handlers handlers) = 0;
};

// A session of the compiled-in network module; null, with the reason in error, when the module
// cannot be loaded.
std::unique_ptr<HttpSession> openHttpSession(QString* error);

// Test builds only (BRACKMOOR_TEST_SEAMS): called with the path of the file the module was
// written to, where executable memory files are refused, once the file holds it and before it is
// loaded, so that a test can change what the path leads to by then. An empty hook ends it.
void setModuleWrittenHook(std::function<void(const QByteArray& path)> hook);

// What the network module exports, unmangled; openHttpSession looks it up by this name.
using CreateHttpSessionFunction = HttpSession* (*)();
inline constexpr char kCreateHttpSessionSymbol[] = "brackmoorCreateHttpSession";
