#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <memory>

struct evp_md_ctx_st;

// A SHA-256 digest fed piece by piece, computed by libcrypto: several times faster than
// QCryptographicHash on the payload's tens of megabytes.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void add(const char* data, qint64 size);
    // The digest in lower-case hex; empty when libcrypto failed to compute it.
    QByteArray hex();
    // The number of bytes added.
    qint64 size() const { return m_size; }

    static QByteArray hex(const char* data, qint64 size);

private:
    struct ContextFree {
        void operator()(evp_md_ctx_st* context) const;
    };
    std::unique_ptr<evp_md_ctx_st, ContextFree> m_context;
    qint64 m_size = 0;
    bool m_ok = false;
};
