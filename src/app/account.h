// The two modes about the sign-in itself, both run before (and instead of) signing in: the
// status (how the next run would sign in) and the sign-out (revoke the saved token, delete its
// file).
#pragma once

#include <string>
#include <string_view>

#include "app/sign_in.h"
#include "platform/http.h"
#include "platform/timefmt.h"

namespace quillmark::app {

// Google's revocation endpoint, for a run with no OAuth client set.
inline constexpr std::string_view kGoogleRevokeUrl = "https://oauth2.googleapis.com/revoke";

// The revocation address beside a token endpoint: its last "/token" replaced by "/revoke"
// ("https://oauth2.googleapis.com/token" gives kGoogleRevokeUrl). Empty when the address does
// not end in "/token".
std::string RevokeUrlFor(std::string_view token_url);

// Writes how the run would sign in to standard output, without signing in, opening a browser
// or changing a file: the service account and its address, or the token file's path, whether
// its access token is still valid and until when, and whether a refresh token is kept. Returns
// the exit status: 0 when a run would sign in without the browser, 1 when it would need it.
int PrintSignInStatus(const SignInSettings& settings, const Clock& clock);

// Revokes the token saved in the token file at the revocation endpoint of the OAuth client
// (its refresh token, which ends the whole grant, or else its access token), then deletes the
// file. A revocation that fails is reported and the file is deleted all the same. Returns the
// exit status: 0 when the file is gone (or was never there), 1 when it could not be deleted.
int SignOut(const SignInSettings& settings, HttpClient& http);

}  // namespace quillmark::app
