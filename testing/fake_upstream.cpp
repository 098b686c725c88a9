#include "testing/fake_upstream.hpp"

#include <httplib.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <thread>

namespace korva::testing {

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return value;
    }
  }
  return std::nullopt;
}

struct FakeUpstream::Impl {
  std::unique_ptr<httplib::Server> server;
  std::thread listener;
};

FakeUpstream::FakeUpstream() : impl_(std::make_unique<Impl>()) {
  impl_->server = std::make_unique<httplib::Server>();
  start();
}

FakeUpstream::FakeUpstream(const TestCertificate& certificate) : impl_(std::make_unique<Impl>()) {
  const std::shared_ptr<SSL_CTX> source = tls_server_context(certificate);
  impl_->server = std::make_unique<httplib::SSLServer>([source](SSL_CTX& ctx) {
    // The library made its own context; the test certificate's chain and
    // key are copied into it.
    SSL_CTX* from = source.get();
    X509* leaf = SSL_CTX_get0_certificate(from);
    EVP_PKEY* key = SSL_CTX_get0_privatekey(from);
    STACK_OF(X509)* chain = nullptr;
    SSL_CTX_get0_chain_certs(from, &chain);
    if (leaf == nullptr || key == nullptr || SSL_CTX_use_certificate(&ctx, leaf) != 1 ||
        SSL_CTX_use_PrivateKey(&ctx, key) != 1) {
      return false;
    }
    for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) {
      if (SSL_CTX_add1_chain_cert(&ctx, sk_X509_value(chain, i)) != 1) return false;
    }
    return true;
  });
  start();
}

FakeUpstream::~FakeUpstream() {
  impl_->server->stop();
  if (impl_->listener.joinable()) impl_->listener.join();
}

void FakeUpstream::start() {
  httplib::Server& server = *impl_->server;
  const auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest record{req.method, req.target, {}, req.body};
    for (const auto& [name, value] : req.headers) record.headers.emplace_back(name, value);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(record);
    }
    // The library would compress a reply the client accepts compressed, or
    // cut it to a range; a fake answers exactly what the script says.
    auto& request = const_cast<httplib::Request&>(req);
    request.headers.erase("Accept-Encoding");
    request.ranges.clear();
    ScriptedReply reply = next_reply(record);
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    if (reply.chunks) {
      auto chunks = std::make_shared<std::vector<std::string>>(std::move(*reply.chunks));
      auto next = std::make_shared<std::size_t>(0);
      // The library passes the count of bytes sent so far, not of chunks.
      res.set_chunked_content_provider(reply.content_type, [chunks, next](std::size_t, httplib::DataSink& sink) {
        if (*next < chunks->size()) {
          const std::string& chunk = (*chunks)[(*next)++];
          sink.write(chunk.data(), chunk.size());
        } else {
          sink.done();
        }
        return true;
      });
    } else {
      res.set_content(reply.body, reply.content_type);
    }
  };
  // A client may take its time between connecting and its first byte (a
  // TLS client loads its roots then, slowly in a sanitizer build on a busy
  // machine); the library's 5 s would close the connection under it.
  server.set_read_timeout(60, 0);
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Put(".*", handler);
  server.Patch(".*", handler);
  server.Delete(".*", handler);
  server.Options(".*", handler);
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return;
  port_ = static_cast<std::uint16_t>(port);
  impl_->listener = std::thread([&server] { server.listen_after_bind(); });
  // stop() only reaches a server that runs; the listener sets that flag
  // first thing, so this wait is short and never passes time on purpose.
  while (!server.is_running()) std::this_thread::yield();
}

void FakeUpstream::push_reply(ScriptedReply reply) {
  std::lock_guard lock(mutex_);
  replies_.push_back(std::move(reply));
}

void FakeUpstream::set_responder(std::function<ScriptedReply(const RecordedRequest&)> responder) {
  std::lock_guard lock(mutex_);
  responder_ = std::move(responder);
}

ScriptedReply FakeUpstream::next_reply(const RecordedRequest& request) {
  std::function<ScriptedReply(const RecordedRequest&)> responder;
  {
    std::lock_guard lock(mutex_);
    if (!replies_.empty()) {
      ScriptedReply reply = std::move(replies_.front());
      replies_.pop_front();
      return reply;
    }
    responder = responder_;
  }
  if (responder) return responder(request);
  ScriptedReply reply;
  reply.body = "{}";
  return reply;
}

std::vector<RecordedRequest> FakeUpstream::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace korva::testing
