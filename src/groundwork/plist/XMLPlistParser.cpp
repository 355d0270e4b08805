/*
 * Streams a property-list file through Expat and reports its values to a delegate as they are met,
 * without building a tree. parse() feeds the file in blocks; the Expat callbacks forward to
 * elementStarted() and elementEnded(), which share a stack of open containers, a stack of keys
 * waiting for their values, and the text gathered since the last reset. The innermost open
 * container decides between the plain and the InArray form of a call. Values reported before an
 * error are not taken back; a last call tells the delegate how the parse ended.
 */
#include "groundwork/plist/XMLPlistParser.h"

#include <expat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>

#include <fmt/format.h>

#include "groundwork/plist/IntegerNode.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/SAXParser.h"
#include "groundwork/shared/UniqueFd.h"

namespace vog {

namespace {

// The leading integer of the text, clamped to 32 bits; 0 when there is none.
std::int32_t int32FromText(const std::string& text) {
  errno = 0;
  // strtoll stops at the limits of long long, so even longer numbers clamp the right way;
  // 3000000000 gives 2147483647.
  long long v = std::strtoll(text.c_str(), nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<std::int32_t>(v);
}

}  // namespace

// Bridges Expat's C callbacks to the parser object, which arrives as the user data set in parse().
struct XMLPlistParserCallbacks {
  static XMLPlistParser* self(void* u) { return static_cast<XMLPlistParser*>(u); }
  // Nothing may unwind through Expat: an exception stops the parser and
  // becomes the parse's error.
  template <class F>
  static void guarded(void* u, F&& call) {
    XMLPlistParser* me = self(u);
    // Expat may still deliver an event after being stopped; ignoring it also keeps the first
    // error.
    if (me->stopError_) return;
    try {
      call(*me);
    } catch (const std::exception& e) {
      stop(*me, fmt::format("error handling XML event: {}", e.what()));
    } catch (...) {
      stop(*me, "error handling XML event: unknown exception");
    }
  }
  static void stop(XMLPlistParser& me, std::string description) {
    me.stopError_ = Error(kPListErrorDomain, -1, std::move(description));
    // XML_FALSE makes the stop final, so the feeding loop in parse() sees XML_STATUS_ERROR.
    XML_StopParser(static_cast<XML_Parser>(me.parser_), XML_FALSE);
  }
  static void start(void* u, const XML_Char* name, const XML_Char** /*attrs*/) {
    guarded(u, [&](XMLPlistParser& me) {
      // Applies to every element, so even a plain value is refused once this many containers are
      // open.
      if (me.containerNames_.size() >= XMLPlistParser::kMaxDepth) {
        stop(me, "property list nested too deeply");
        return;
      }
      me.elementStarted(name);
    });
  }
  static void end(void* u, const XML_Char* name) {
    guarded(u, [&](XMLPlistParser& me) { me.elementEnded(name); });
  }
  static void characters(void* u, const XML_Char* s, int len) {
    guarded(u, [&](XMLPlistParser& me) {
      // Expat may split one run of text over several calls, so the pieces are appended.
      if (!me.currentStringValue_) me.currentStringValue_.emplace();
      me.currentStringValue_->append(s, static_cast<size_t>(len));
    });
  }
  static int externalEntity(XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
    return XML_STATUS_OK;  // never loaded
  }
};

void XMLPlistParser::elementStarted(std::string_view name) {
  if (name == "dict") {
    // A dictionary is announced only while a key is pending, which leaves out the outermost one.
    if (!keyNames_.empty() && !containerNames_.empty() && delegate_) {
      if (containerNames_.back() == "array") {
        delegate_->didStartDictInArray(*this, topKey());
      } else {
        delegate_->didStartDict(*this, topKey());
      }
    }
    containerNames_.emplace_back("dict");
  } else if (name == "array") {
    if (!containerNames_.empty() && delegate_) {
      if (containerNames_.back() == "array") {
        delegate_->didStartArrayInArray(*this, topKey());
      } else {
        delegate_->didStartArray(*this, topKey());
      }
    }
    containerNames_.emplace_back("array");
  } else {
    // Drops white space seen between elements, which would otherwise lead the next value's text.
    currentStringValue_.reset();
  }
}

void XMLPlistParser::elementEnded(std::string_view name) {
  if (name == "key") {
    keyNames_.push_back(currentStringValue_.value_or(""));
    currentStringValue_.reset();
    return;
  }
  if (name == "string" || name == "integer" || name == "real" || name == "true" || name == "false") {
    const std::string text = currentStringValue_.value_or("");
    currentStringValue_.reset();
    if (containerNames_.empty()) return;
    const bool inArray = containerNames_.back() == "array";
    // The key is copied before it is popped. A value in a dictionary uses up its key, while one in
    // an array leaves it for later elements and for the array's own end.
    const std::string key = topKey();
    if (!inArray && !keyNames_.empty()) keyNames_.pop_back();
    if (!delegate_) return;
    if (name == "string") {
      inArray ? delegate_->foundStringInArray(*this, text, key) : delegate_->foundString(*this, text, key);
    } else if (name == "integer") {
      const std::int32_t v = int32FromText(text);
      inArray ? delegate_->foundIntegerInArray(*this, v, key) : delegate_->foundInteger(*this, v, key);
    } else if (name == "real") {
      char* endp = nullptr;
      double v = std::strtod(text.c_str(), &endp);
      if (endp == text.c_str()) {
        LogError("error scanning double from '{}'", text);
        v = 0.0;
      }
      inArray ? delegate_->foundRealInArray(*this, v, key) : delegate_->foundReal(*this, v, key);
    } else {
      const bool v = name == "true";
      inArray ? delegate_->foundBooleanInArray(*this, v, key) : delegate_->foundBoolean(*this, v, key);
    }
    return;
  }
  if (name == "dict" || name == "array") {
    if (containerNames_.empty() || containerNames_.back() != name) {
      // Expat refuses mismatched end tags before they get here.
      LogError("must be last object in containerNames");
      std::abort();
    }
    // Popping first exposes the enclosing container. For a key whose value is an array holding 1,
    // the calls are didStartArray, foundIntegerInArray with 1, then didEndArray, all with that
    // key. The outermost container leaves the stack empty and its end is not reported.
    containerNames_.pop_back();
    if ((name == "array" || !keyNames_.empty()) && !containerNames_.empty()) {
      const std::string key = topKey();
      if (containerNames_.back() == "array") {
        if (delegate_) name == "dict" ? delegate_->didEndDictInArray(*this, key) : delegate_->didEndArrayInArray(*this, key);
      } else {
        if (!keyNames_.empty()) keyNames_.pop_back();
        if (delegate_) name == "dict" ? delegate_->didEndDict(*this, key) : delegate_->didEndArray(*this, key);
      }
    }
  }
}

void XMLPlistParser::parse() {
  keyNames_.clear();
  containerNames_.clear();
  currentStringValue_.reset();
  UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    const int e = errno;
    if (delegate_) delegate_->parseErrorOccurred(*this, Error(kUnixErrorDomain, e, std::strerror(e)), 0, 0);
    return;
  }
  XML_Parser p = XML_ParserCreate(nullptr);
  if (!p) {
    fd.reset();
    if (delegate_) delegate_->parseErrorOccurred(*this, unixError(ENOMEM, "XML_ParserCreate"), 0, 0);
    return;
  }
  parser_ = p;
  stopError_.reset();
  XML_SetUserData(p, this);
  XML_SetElementHandler(p, &XMLPlistParserCallbacks::start, &XMLPlistParserCallbacks::end);
  XML_SetCharacterDataHandler(p, &XMLPlistParserCallbacks::characters);
  XML_SetExternalEntityRefHandler(p, &XMLPlistParserCallbacks::externalEntity);
  XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
  bool ok = true;
  for (;;) {
    void* buf = XML_GetBuffer(p, static_cast<int>(SAXParser::kBufferSize));
    if (!buf) {
      ok = false;
      break;
    }
    ssize_t n = ::read(fd.get(), buf, SAXParser::kBufferSize);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before the descriptor is closed, since closing may change errno.
      const int e = errno;
      fd.reset();
      if (delegate_) delegate_->parseErrorOccurred(*this, unixError(e, "read " + path_, "read"), 0, 0);
      XML_ParserFree(p);
      return;
    }
    // The empty read at the end of the file is passed on as the final block, which is how Expat
    // detects a truncated document.
    if (XML_ParseBuffer(p, static_cast<int>(n), n == 0) == XML_STATUS_ERROR) {
      ok = false;
      break;
    }
    if (n == 0) break;
  }
  fd.reset();
  parser_ = nullptr;
  // Tested first because after a stop Expat's own code says only that parsing was aborted. The
  // position and code are still read from p below, so it is freed last.
  if (!ok && stopError_) {
    LogError("{}", stopError_->description());
    if (delegate_) {
      delegate_->parseErrorOccurred(*this, *stopError_, static_cast<std::int64_t>(XML_GetCurrentLineNumber(p)),
                                    static_cast<std::int64_t>(XML_GetCurrentColumnNumber(p)));
    }
  } else if (!ok) {
    const XML_Error code = XML_GetErrorCode(p);
    Error e(kXMLParserErrorDomain, static_cast<std::int64_t>(code), XML_ErrorString(code));
    if (delegate_) {
      delegate_->parseErrorOccurred(*this, e, static_cast<std::int64_t>(XML_GetCurrentLineNumber(p)),
                                    static_cast<std::int64_t>(XML_GetCurrentColumnNumber(p)));
    }
  } else if (delegate_) {
    delegate_->parserDidEndPlist(*this);
  }
  XML_ParserFree(p);
}

}  // namespace vog
