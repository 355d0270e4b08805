/*
 * Computes AWS signature version 4 for a connection and writes it to the Authorization header. The
 * request is reduced to a canonical text, whose SHA-256 goes into the string to sign together with
 * time and region; an HMAC with the day's key over that string gives the signature. The signed
 * header names are collected while the canonical text is built and travel through an out parameter
 * into the final header. Only the cache of daily keys changes after construction, under a mutex.
 */
#include "groundwork/s3/S3SignatureV4AuthorizationProvider.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "groundwork/crypto/HMACSHA256.h"
#include "groundwork/crypto/SHA256Hash.h"
#include "groundwork/http/HTTPConnection.h"
#include "groundwork/shared/Bytes.h"
#include "groundwork/shared/ISO8601Date.h"
#include "groundwork/shared/StringExtra.h"
#include "groundwork/shared/Try.h"

namespace vog {

namespace {

constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Decodes %XX escapes, then escapes every byte that is not unreserved (and not
// "/" when keepSlash), appending to out. A "%" not followed by two hex digits
// is taken literally, as AWS does.
void awsEncodeAppend(std::string& out, std::string_view text, bool keepSlash) {
  // Decoding first makes escaped and plain spellings agree: "%7e" and "~" both give "~", "%2b" and
  // "+" both give "%2B".
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Two characters must follow the percent sign: "%41" (size 3) passes with 2 < 3 and becomes
    // "A", while "%4" fails the test and comes out as "%254".
    if (c == '%' && i + 2 < text.size()) {
      int hi = StringExtra::hexValue(text[i + 1]), lo = StringExtra::hexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        c = static_cast<unsigned char>(hi * 16 + lo);
        i += 2;
      }
    }
    if (isUnreserved(c) || (keepSlash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // For "+" (0x2B) the high half gives "2" and the low half, 11, gives "B"; AWS requires
      // upper-case digits here.
      out += kUpperHexDigits[c >> 4];
      out += kUpperHexDigits[c & 15];
    }
  }
}

// Trims both ends and folds inner runs of white space to one blank.
std::string trimmedHeaderValue(std::string_view v) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  std::string out;
  out.reserve(v.size());
  bool pendingSpace = false;
  for (char c : v) {
    if (isSpace(c)) {
      // Leading white space leaves this false because nothing has been written yet, and trailing
      // white space sets it with no later character to write the blank: "  a \t b " becomes "a b".
      pendingSpace = !out.empty();
      continue;
    }
    if (pendingSpace) out += ' ';
    pendingSpace = false;
    out += c;
  }
  return out;
}

}  // namespace

S3SignatureV4AuthorizationProvider::S3SignatureV4AuthorizationProvider(std::string accessKey, std::string secretKey,
                                                                       AWSRegion awsRegion)
    : accessKey_(std::move(accessKey)), secretKey_(std::move(secretKey)), awsRegion_(std::move(awsRegion)) {}

std::string S3SignatureV4AuthorizationProvider::canonicalURIForPath(std::string_view escapedPath) {
  if (escapedPath.empty()) return "/";
  std::string out;
  out.reserve(escapedPath.size() + 16);
  awsEncodeAppend(out, escapedPath, true);
  return out;
}

std::string S3SignatureV4AuthorizationProvider::canonicalQueryString(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view part = query.substr(start, end - start);
    if (!part.empty()) {
      // A part without "=" still gets one in the output, as AWS requires: "b=2&acl" becomes
      // "acl=&b=2". Only the first "=" splits, so "k=a=b" yields "k=a%3Db".
      std::size_t eq = part.find('=');
      std::string key, value;
      awsEncodeAppend(key, part.substr(0, eq), false);
      if (eq != std::string_view::npos) awsEncodeAppend(value, part.substr(eq + 1), false);
      pairs.emplace_back(std::move(key), std::move(value));
    }
    start = end + 1;
  }
  // Sorted by encoded key, then value, as AWS does for repeated keys.
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out += '&';
    out += key;
    out += '=';
    out += value;
  }
  return out;
}

std::string S3SignatureV4AuthorizationProvider::canonicalRequestForConnection(const HTTPConnection& connection,
                                                                              std::string_view contentSHA256,
                                                                              std::string& signedHeaders) {
  std::string out;
  out.reserve(512);
  out += connection.requestMethod();
  out += '\n';
  out += canonicalURIForPath(connection.requestPathInfo());
  out += '\n';
  if (auto query = connection.requestQueryString()) out += canonicalQueryString(*query);
  out += '\n';

  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& key : connection.requestHeaderKeys()) {
    std::string lower = StringExtra::lowerCased(key);
    // A header signed earlier on the same connection is never part of the new signature.
    if (lower == "authorization") continue;
    // Every other header present at this moment is signed, so its value has to reach the server
    // unchanged apart from white space.
    headers.emplace_back(std::move(lower), trimmedHeaderValue(connection.requestHeaderForKey(key).value_or("")));
  }
  std::sort(headers.begin(), headers.end());
  signedHeaders.clear();
  for (const auto& [name, value] : headers) {
    out += name;
    out += ':';
    out += value;
    out += '\n';
    if (!signedHeaders.empty()) signedHeaders += ';';
    signedHeaders += name;
  }
  // Each header line already ended with a line break, so this one adds the empty line that the
  // format wants before the name list.
  out += '\n';
  out += signedHeaders;
  out += '\n';
  out += contentSHA256;
  return out;
}

Result<std::string> S3SignatureV4AuthorizationProvider::stringToSignForConnection(const HTTPConnection& connection,
                                                                                  std::string_view contentSHA256,
                                                                                  Date now,
                                                                                  std::string& signedHeaders) const {
  std::string canonicalRequest = canonicalRequestForConnection(connection, contentSHA256, signedHeaders);
  std::string dateTime = ISO8601Date::sharedISO8601Date().basicDateTimeStringFromDate(now);
  // The basic time stamp starts with yyyyMMdd, as in "20150102T030405Z", so the scope date
  // "20150102" comes from the same instant as the time.
  std::string_view dateText = std::string_view(dateTime).substr(0, 8);
  VOG_TRY(hash, SHA256Hash::hashData(asBytes(canonicalRequest)));
  return fmt::format("AWS4-HMAC-SHA256\n{}\n{}/{}/s3/aws4_request\n{}", dateTime, dateText, awsRegion_.regionName(),
                     StringExtra::hexStringWithData(hash));
}

Result<Bytes> S3SignatureV4AuthorizationProvider::makeSigningKeyForDateString(std::string_view dateString) const {
  std::string first = "AWS4" + secretKey_;
  auto key = HMACSHA256::digestForKey(asBytes(first), asBytes(dateString));
  for (std::string_view part : {std::string_view(awsRegion_.regionName()), std::string_view("s3"),
                                std::string_view("aws4_request")}) {
    // Each step is keyed with the digest of the previous one, so a failure stops the chain before
    // that digest is read; the last result goes to the caller unchecked.
    if (!key) return key;
    key = HMACSHA256::digestForKey(*key, asBytes(part));
  }
  return key;
}

std::size_t S3SignatureV4AuthorizationProvider::signingKeyCount() const {
  std::lock_guard<std::mutex> guard(signingKeysLock_);
  return signingKeysByDateString_.size();
}

Result<void> S3SignatureV4AuthorizationProvider::setAuthorizationOnHTTPConnection(HTTPConnection& connection,
                                                                                  std::string_view contentSHA256,
                                                                                  Date now) {
  std::string signedHeaders;
  // The time stamp comes from now, and no date header is set here, so the caller must already have
  // put a matching one on the connection.
  VOG_TRY(stringToSign, stringToSignForConnection(connection, contentSHA256, now, signedHeaders));
  // The date text is the first eight characters of the time stamp just signed.
  std::string dateText = stringToSign.substr(sizeof("AWS4-HMAC-SHA256\n") - 1, 8);

  Bytes signingKey;
  {
    // The lock is held during derivation too, so two threads that meet a new day do not both
    // derive its key.
    std::lock_guard<std::mutex> guard(signingKeysLock_);
    auto it = signingKeysByDateString_.find(dateText);
    if (it == signingKeysByDateString_.end()) {
      // A failed derivation returns before the insert, so the next call tries again.
      VOG_TRY(made, makeSigningKeyForDateString(dateText));
      it = signingKeysByDateString_.emplace(dateText, std::move(made)).first;
    }
    // Copied so that the signature can be computed after the lock is released.
    signingKey = it->second;
  }
  VOG_TRY(signature, HMACSHA256::digestForKey(signingKey, asBytes(stringToSign)));
  // Date and region must repeat those in the signed scope, because the server derives its key from
  // this credential.
  connection.setRequestHeader(
      fmt::format("AWS4-HMAC-SHA256 Credential={}/{}/{}/s3/aws4_request,SignedHeaders={},Signature={}", accessKey_,
                  dateText, awsRegion_.regionName(), signedHeaders, StringExtra::hexStringWithData(signature)),
      "Authorization");
  return {};
}

}  // namespace vog
