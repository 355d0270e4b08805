/*
 * Feeds a file to Expat block by block and turns its C callbacks into calls on a delegate, which
 * may be null. parse() registers the static functions of SAXParserCallbacks with the SAXParser as
 * user data, then runs the read loop. An exception thrown by the delegate during an event is held
 * in callbackError_ until the loop reports it. Errors are reported first, and parserDidFinish is
 * the last call of a parse.
 */
#include "groundwork/shared/SAXParser.h"

#include <expat.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include <fmt/format.h>

#include "groundwork/shared/Log.h"
#include "groundwork/shared/UniqueFd.h"

namespace vog {

namespace {
// Expat passes null for an absent part, which stays distinct from an empty string.
SAXParserDelegate::OptionalText opt(const XML_Char* s) {
  return s ? SAXParserDelegate::OptionalText(std::string_view(s)) : std::nullopt;
}

void reportExpatError(XML_Parser p, SAXParserDelegate* d) {
  const XML_Error code = XML_GetErrorCode(p);
  const char* text = XML_ErrorString(code);
  Error e(kXMLParserErrorDomain, static_cast<std::int64_t>(code), text ? text : "");
  LogError("{}", e.description());
  if (d) d->parserParseErrorOccurred(e);
}
}  // namespace

struct SAXParserCallbacks {
  static SAXParser* self(void* u) { return static_cast<SAXParser*>(u); }
  // Runs one delegate call; nothing may unwind through Expat, so an
  // exception becomes the parse's error and stops the parser.
  template <class F>
  static void guarded(void* u, F&& call) {
    SAXParser* me = self(u);
    // Expat may still deliver some events after XML_StopParser, such as the end of an empty
    // element; they are dropped once an error is held.
    if (me->callbackError_ || !me->delegate_) return;
    try {
      call(*me->delegate_);
    } catch (const std::exception& e) {
      stop(me, e.what());
    } catch (...) {
      stop(me, "unknown exception");
    }
  }
  static void stop(SAXParser* me, std::string_view what) {
    me->callbackError_ = Error(kXMLParserErrorDomain, -1, fmt::format("error handling XML event: {}", what));
    // XML_FALSE makes the stop final and not a pause to resume from. XML_ParseBuffer then returns
    // XML_STATUS_ERROR, which leads parse() to callbackError_.
    XML_StopParser(static_cast<XML_Parser>(me->parser_), XML_FALSE);
  }
  static void start(void* u, const XML_Char* name, const XML_Char** /*attrs*/) {
    guarded(u, [&](SAXParserDelegate& d) { d.parserDidStartElement(name); });
  }
  static void end(void* u, const XML_Char* name) {
    guarded(u, [&](SAXParserDelegate& d) { d.parserDidEndElement(name); });
  }
  static void characters(void* u, const XML_Char* s, int len) {
    // The text is not zero-terminated, so its length has to go along. One run of text can arrive
    // in several calls, which the delegate must join.
    guarded(u, [&](SAXParserDelegate& d) { d.parserFoundCharacters(std::string_view(s, static_cast<size_t>(len))); });
  }
  static void processingInstruction(void* u, const XML_Char* target, const XML_Char* data) {
    guarded(u, [&](SAXParserDelegate& d) { d.foundProcessingInstructionWithTarget(target, data ? data : ""); });
  }
  static void comment(void* u, const XML_Char* text) {
    guarded(u, [&](SAXParserDelegate& d) { d.parserFoundComment(text); });
  }
  // Only the flag changes here; the text of the section arrives through characters() like other
  // text.
  static void cdataStart(void* u) { self(u)->inCdata_ = true; }
  static void cdataEnd(void* u) { self(u)->inCdata_ = false; }
  static int externalEntity(XML_Parser p, const XML_Char* context, const XML_Char* base, const XML_Char* systemId,
                            const XML_Char* publicId) {
    // Expat hands this handler the parser and not the user data, so the SAXParser is fetched from
    // it.
    guarded(XML_GetUserData(p), [&](SAXParserDelegate& d) {
      d.parserFoundExternalEntityWithContext(opt(context), opt(base), opt(systemId), opt(publicId));
    });
    // Answered as handled without reading it: no external entity is ever loaded.
    return XML_STATUS_OK;
  }
  static void unparsedEntity(void* u, const XML_Char* name, const XML_Char* base, const XML_Char* systemId,
                             const XML_Char* /*publicId*/, const XML_Char* notationName) {
    guarded(u, [&](SAXParserDelegate& d) {
      d.parserFoundExternalEntityWithName(name, opt(base), opt(systemId), opt(notationName));
    });
  }
};

void SAXParser::parse() {
  XML_Parser p = XML_ParserCreate(nullptr);
  if (!p) {
    // No parser exists to be freed, but the delegate still gets an error followed by the finish
    // call.
    if (delegate_) delegate_->parserParseErrorOccurred(unixError(ENOMEM, "XML_ParserCreate"));
    if (delegate_) delegate_->parserDidFinish();
    return;
  }
  parser_ = p;
  // An error left from an earlier parse would make guarded() drop every event of this one.
  callbackError_.reset();
  XML_SetUserData(p, this);
  XML_SetStartElementHandler(p, &SAXParserCallbacks::start);
  XML_SetEndElementHandler(p, &SAXParserCallbacks::end);
  XML_SetCharacterDataHandler(p, &SAXParserCallbacks::characters);
  XML_SetProcessingInstructionHandler(p, &SAXParserCallbacks::processingInstruction);
  XML_SetCommentHandler(p, &SAXParserCallbacks::comment);
  XML_SetCdataSectionHandler(p, &SAXParserCallbacks::cdataStart, &SAXParserCallbacks::cdataEnd);
  XML_SetExternalEntityRefHandler(p, &SAXParserCallbacks::externalEntity);
  XML_SetUnparsedEntityDeclHandler(p, &SAXParserCallbacks::unparsedEntity);
  XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);

  UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st{};
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    // errno belongs to whichever call failed, since fstat is not tried without a descriptor.
    const int e = errno;
    if (delegate_) delegate_->parserParseErrorOccurred(Error(kUnixErrorDomain, e, std::strerror(e)));
  } else {
    // Read no further than the size the file had when it was opened.
    std::uint64_t remaining = static_cast<std::uint64_t>(st.st_size);
    for (;;) {
      // The buffer belongs to Expat, and reading straight into it saves a copy. On null, the
      // parser holds the reason.
      void* buf = XML_GetBuffer(p, static_cast<int>(kBufferSize));
      if (!buf) {
        reportExpatError(p, delegate_);
        break;
      }
      // When a 10-byte file has been read, remaining is 0, so n becomes 0 without another read and
      // the loop ends with an empty block. A file that shrank meanwhile ends the same way, through
      // a read that returns 0.
      const size_t want = static_cast<size_t>(std::min<std::uint64_t>(remaining, kBufferSize));
      ssize_t n = want == 0 ? 0 : ::read(fd.get(), buf, want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int e = errno;
        if (delegate_) delegate_->parserParseErrorOccurred(unixError(e, "read " + path_, "read"));
        break;
      }
      remaining -= static_cast<std::uint64_t>(n);
      // The last argument marks the empty block as final; Expat then checks that the document is
      // complete, so an empty or truncated file fails here.
      if (XML_ParseBuffer(p, static_cast<int>(n), n == 0) == XML_STATUS_ERROR) {
        // The held exception takes precedence, because Expat's own code would say only that
        // parsing was aborted.
        if (callbackError_) {
          LogError("{}", callbackError_->description());
          if (delegate_) delegate_->parserParseErrorOccurred(*callbackError_);
        } else {
          reportExpatError(p, delegate_);
        }
        break;
      }
      if (n == 0) break;
    }
  }
  fd.reset();
  if (delegate_) delegate_->parserDidFinish();
  // Cleared before the free, so that the member is not left pointing at a freed parser.
  parser_ = nullptr;
  XML_ParserFree(p);
}

}  // namespace vog
