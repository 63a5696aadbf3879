#pragma once
// The token file ./token.json, which keeps the held token across restarts.

#include <memory>

#include "token/token_record.h"

namespace murla {

// The credentials, the fetch settings, the held token and the token file's lock: see
// token/token_keeper.h.
struct TokenKeeper;

// Removes the temporary copies that a write killed before its rename left beside the
// keeper's token file (regular files of this user named like the write's own, only); at
// start, before loadToken.
void removeLeftoverTempFiles(const TokenKeeper& keeper);
// Reads the keeper's token file (./token.json for the default credential) into its held
// token (once, at start). Only a regular file of at most 1 MiB is read; anything else is
// an unreadable token file.
void loadToken(TokenKeeper& keeper);
// Whether the start must fetch: no token, empty access token, or expired.
bool shouldFetchToken(const TokenKeeper& keeper);

// The record a store made held, and whether the token file now holds it.
struct StoredToken {
    std::shared_ptr<const HeldToken> held;
    bool written = false;
};

// Writes the record to the token file and makes it the held token under one lock, so
// that after overlapping stores the file holds exactly the held token; tells no one.
// A regular file (or none) is replaced atomically; anything else, and a file in a
// directory where this process may not create one, is written in place.
StoredToken storeToken(TokenKeeper& keeper, Token record);

}  // namespace murla
