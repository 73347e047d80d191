/*
 * Keeps a list of digest tables that static initialisers add through registerResourceDigests, and
 * finds a resource path by searching table after table in the order they were registered,
 * returning the first entry whose path matches.
 */
#include "resourcedigests.h"

#include <QLatin1String>

#include <utility>
#include <vector>

namespace {

// Filled before main by the collections' initialisers, read only afterwards.
std::vector<std::pair<const ResourceDigest*, std::size_t>>& tables()
{
    static std::vector<std::pair<const ResourceDigest*, std::size_t>> registered;
    return registered;
}

} // namespace

bool registerResourceDigests(const ResourceDigest* digests, std::size_t count)
{
    tables().emplace_back(digests, count);
    return true;
}

const ResourceDigest* resourceDigest(const QString& resourcePath)
{
    for (const auto& [digests, count] : tables()) {
        for (std::size_t i = 0; i < count; ++i) {
            if (QLatin1String(digests[i].path) == resourcePath)
                return &digests[i];
        }
    }
    return nullptr;
}
