// The network module: HttpSession on top of Qt Network. It is built as a shared object, carried
// in the installer's resources and loaded on the first request.
#include "httpget.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>

#include <type_traits>

namespace {

// Wraps one QNetworkReply and follows it through a QPointer, so the accessors fall back to empty
// or cancelled answers once the reply has been deleted.
class QtHttpGet final : public HttpGet {
public:
    QtHttpGet(QNetworkReply* reply, const Handlers& handlers)
        : m_reply(reply)
    {
        if (handlers.headers) {
            // The header handler receives the Content-Length as a number, or -1 when the reply
            // carries no such header.
            m_connections << QObject::connect(reply, &QNetworkReply::metaDataChanged, [reply, handler = handlers.headers] {
                const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
                handler(length.isValid() ? length.toLongLong() : -1);
            });
        }
        // The other handlers connect straight to the matching reply signals. Each connection is
        // kept so that the destructor can cut exactly these and no others.
        if (handlers.readyRead)
            m_connections << QObject::connect(reply, &QNetworkReply::readyRead, handlers.readyRead);
        if (handlers.progress)
            m_connections << QObject::connect(reply, &QNetworkReply::downloadProgress, handlers.progress);
        if (handlers.finished)
            m_connections << QObject::connect(reply, &QNetworkReply::finished, handlers.finished);
    }

    ~QtHttpGet() override
    {
        // Aborting emits finished at once; nobody is to hear about a request that was dropped.
        for (const QMetaObject::Connection& connection : std::as_const(m_connections))
            QObject::disconnect(connection);
        // The QPointer is null when the manager has already deleted the reply, for example after
        // its session went first.
        if (m_reply) {
            if (m_reply->isRunning())
                m_reply->abort();
            // Possibly inside one of the reply's own signals.
            m_reply->deleteLater();
        }
    }

    qint64 bytesAvailable() const override { return m_reply ? m_reply->bytesAvailable() : 0; }
    QByteArray readAll() override { return m_reply ? m_reply->readAll() : QByteArray(); }

    void abort() override
    {
        if (m_reply)
            m_reply->abort();
    }

    // An explicit abort and a transfer time-out both map to Cancelled, and so does a reply that
    // has already been deleted.
    Error error() const override
    {
        if (!m_reply)
            return Error::Cancelled;
        switch (m_reply->error()) {
        case QNetworkReply::NoError:
            return Error::None;
        case QNetworkReply::OperationCanceledError:
        case QNetworkReply::TimeoutError:
            return Error::Cancelled;
        default:
            return Error::Other;
        }
    }

    QString errorString() const override { return m_reply ? m_reply->errorString() : QString(); }
    QUrl url() const override { return m_reply ? m_reply->request().url() : QUrl(); }
    QNetworkReply* reply() const override { return m_reply; }

private:
    // The manager deletes its replies when its session goes.
    QPointer<QNetworkReply> m_reply;
    QList<QMetaObject::Connection> m_connections;
};

// Owns the manager that the QtHttpGet wrappers' replies belong to. Once the session is destroyed,
// outstanding wrappers hold null pointers and read as cancelled.
class QtHttpSession final : public HttpSession {
public:
    std::unique_ptr<HttpGet> get(const QUrl& url, const HttpHeaders& headers, std::chrono::milliseconds transferTimeout,
                                 qint64 readBufferSize, HttpGet::Handlers handlers) override
    {
        QNetworkRequest request(url);
        for (const auto& [name, value] : headers)
            request.setRawHeader(name, value);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
        request.setTransferTimeout(int(transferTimeout.count()));
        QNetworkReply* reply = m_manager.get(request);
        // With this cap, Qt stops reading from the socket once that many bytes wait unread, so a
        // caller that never drains the reply keeps memory bounded by readBufferSize.
        reply->setReadBufferSize(readBufferSize);
        return std::make_unique<QtHttpGet>(reply, handlers);
    }

private:
    QNetworkAccessManager m_manager;
};

} // namespace

// The unmangled C entry point that the loader finds with dlsym. The caller takes ownership of the
// returned session.
extern "C" Q_DECL_EXPORT HttpSession* brackmoorCreateHttpSession()
{
    return new QtHttpSession;
}

// Fails the build if this export's signature drifts from the pointer type that the loader casts
// dlsym's result to.
static_assert(std::is_same_v<decltype(&brackmoorCreateHttpSession), CreateHttpSessionFunction>,
              "the loader calls it through this type");
