#pragma once
// A fake documents service on loopback for the tests of saved copies: it
// keeps one document's plain text and revision and applies the batch
// updates an edit or a restore sends.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/json.hpp"
#include "core/foundation/json_read.hpp"
#include "testing/fake_upstream.hpp"

namespace korva::testing {

inline constexpr std::string_view kFakeDocId = "doc-1";

// The documents service as far as copies use it: one document whose plain
// text always ends with its final newline, a revision that moves with every
// change, and batchUpdate with deleteContentRange, insertText and
// writeControl.requiredRevisionId. Indexes count from 1, as the service's
// do; the tests use ASCII text, so bytes and the service's units agree.
class FakeDocs {
 public:
  FakeDocs() {
    server_.set_responder([this](const RecordedRequest& request) { return answer(request); });
  }

  std::uint16_t port() const { return server_.port(); }

  void set_text(std::string text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
    ++revision_;
  }
  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  std::string revision() const {
    std::lock_guard lock(mutex_);
    return "rev-" + std::to_string(revision_);
  }
  // A body content list to serve in place of the one made from the text.
  void set_content(Json content) {
    std::lock_guard lock(mutex_);
    content_ = std::move(content);
  }
  void fail_with(int status) {
    std::lock_guard lock(mutex_);
    fail_status_ = status;
  }

  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  std::vector<RecordedRequest> updates() const {
    std::vector<RecordedRequest> out;
    for (auto& request : server_.requests()) {
      if (request.method == "POST") out.push_back(request);
    }
    return out;
  }

 private:
  ScriptedReply answer(const RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    if (fail_status_ != 0) return ScriptedReply{fail_status_, {}, R"({"error":{"code":500}})"};
    const std::string path = "/v1/documents/" + std::string(kFakeDocId);
    if (request.method == "GET" && request.target == path) return ScriptedReply{200, {}, canonical_json(document())};
    if (request.method == "POST" && request.target == path + ":batchUpdate") return update(request.body);
    return ScriptedReply{404, {}, R"({"error":{"code":404}})"};
  }

  Json document() const {
    Json content = content_;
    if (content.is_null()) {
      const auto end = static_cast<std::int64_t>(1 + text_.size());
      content = Json(Json::Array{
          Json(Json::Object{{"endIndex", Json(1)}, {"sectionBreak", Json::object()}}),
          Json(Json::Object{
              {"startIndex", Json(1)},
              {"endIndex", Json(end)},
              {"paragraph",
               Json(Json::Object{{"elements", Json(Json::Array{Json(Json::Object{
                                                  {"startIndex", Json(1)},
                                                  {"endIndex", Json(end)},
                                                  {"textRun", Json(Json::Object{{"content", Json(text_)}})}})})}})}}),
      });
    }
    Json doc = Json::object();
    doc.set("documentId", kFakeDocId);
    doc.set("revisionId", "rev-" + std::to_string(revision_));
    doc.set("body", Json::object()).set("content", std::move(content));
    return doc;
  }

  ScriptedReply update(const std::string& body) {
    const auto bad = [](std::string_view why) { return ScriptedReply{400, {}, R"({"error":")" + std::string(why) + "\"}"}; };
    auto parsed = parse_json(body);
    if (!parsed) return bad("body");
    if (const Json* control = parsed->find("writeControl")) {
      const Json* required = control->find("requiredRevisionId");
      if (required == nullptr || !required->is_string()) return bad("writeControl");
      if (required->as_string() != "rev-" + std::to_string(revision_)) return bad("revision");
    }
    const Json* requests = parsed->find("requests");
    if (requests == nullptr || !requests->is_array()) return bad("requests");
    std::string text = text_;
    for (const Json& request : requests->as_array()) {
      if (const Json* remove = request.find("deleteContentRange")) {
        const Json* range = remove->find("range");
        const auto start = read_i64(*range->find("startIndex"));
        const auto end = read_i64(*range->find("endIndex"));
        if (!start || !end || *start < 1 || *end <= *start || *end > static_cast<std::int64_t>(text.size())) {
          return bad("range");
        }
        text.erase(static_cast<std::size_t>(*start - 1), static_cast<std::size_t>(*end - *start));
      } else if (const Json* insert = request.find("insertText")) {
        const auto index = read_i64(*insert->find("location")->find("index"));
        if (!index || *index < 1 || *index > static_cast<std::int64_t>(text.size())) return bad("index");
        text.insert(static_cast<std::size_t>(*index - 1), insert->find("text")->as_string());
      } else {
        return bad("request");
      }
    }
    text_ = std::move(text);
    ++revision_;
    Json reply = Json::object();
    reply.set("documentId", kFakeDocId);
    reply.set("replies", Json::array());
    reply.set("writeControl", Json::object()).set("requiredRevisionId", "rev-" + std::to_string(revision_));
    return ScriptedReply{200, {}, canonical_json(reply)};
  }

  FakeUpstream server_;
  mutable std::mutex mutex_;
  std::string text_ = "\n";
  int revision_ = 1;
  Json content_;
  int fail_status_ = 0;
};

}  // namespace korva::testing
