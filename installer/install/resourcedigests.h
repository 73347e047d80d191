#pragma once

#include <QString>
#include <QtGlobal>

#include <cstddef>

// The size and SHA-256 of a file compiled into the program as a resource, taken from the file the
// resource compiler read when the program was built: the bytes the resource holds are those bytes,
// so writing them whole gives a file of this content without hashing it again.
struct ResourceDigest {
    const char* path;   // the resource path, ":/..."
    qint64 size;
    const char* sha256; // lower-case hex
};

// Called from a static initialiser of the source the build makes for a collection
// (cmake/BrackmoorResourceDigests.cmake); the table stays valid for the life of the program.
bool registerResourceDigests(const ResourceDigest* digests, std::size_t count);

// What the build recorded for the file at resourcePath; null when it recorded nothing.
const ResourceDigest* resourceDigest(const QString& resourcePath);
