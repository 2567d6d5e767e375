/*
 * Runs one HTTP connection of the transfer server, from the request head to the last byte of the
 * reply. Arriving data goes through OnRead to the head parser, then to a body parser that
 * CreateBodyParser picks once the request is admitted and its tree pair is held. EndOfRequest
 * moves request_state_ from 0 (head) to 1 (body), then to 2 (reply from the parser) or 3 (error
 * reply), and StartReply hands over to OnWrite, which drives reply_state_ in paced steps. However
 * the connection ends, Finish frees the parts and gives the pair back exactly once.
 */
#include "kernel/transfer/transfer_connection.h"

#include <errno.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>

#include <cstring>

#include "kernel/runtime/log.h"
#include "kernel/runtime/os_time.h"
#include "kernel/runtime/text_check.h"
#include "kernel/transfer/request_body.h"
#include "kernel/transfer/transfer_server.h"
#include "kernel/transfer/tree_agent.h"

namespace yt {

namespace {

// Peer text made safe for one log line.
std::string Printable(const std::string& text) {
  std::string out = text.substr(0, 64);
  // The test is per byte, so a two-byte UTF-8 letter shows as two dots.
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126) c = '.';
  }
  return out;
}

}  // namespace

TransferConnection::TransferConnection(bufferevent* bev, int32_t id, TransferServer2* server)
    : id_(id), server_(server), bev_(bev) {}

TransferConnection::~TransferConnection() {
  // A connection dropped without Close still has to free its bufferevent and release its pair
  // here.
  if (!finished_) Finish(bev_, ERR_TASK_CANCELED);
}

// Checks run in a fixed order: uuid form, admission, tree ids, pair, then method and uri. The pair
// is taken only after the cheaper refusals. A null result makes EndOfRequest answer 401; otherwise
// the caller owns the parser.
IHttpRequestParser* TransferConnection::CreateBodyParser(HttpRequestHead* head) {
  ITreeAgent* agent = server_->GetTreeAgent();
  if (agent == nullptr) return nullptr;
  // A uuid names a database and a folder: only the uuid form gets that far.
  if (!IsValidUuid(head->remote_tree_uuid) ||
      (!head->local_tree_uuid.empty() && !IsValidUuid(head->local_tree_uuid))) {
    YT_LOGE("Invalid tree uuid in request(local_tree: %s, remote_tree: %s)",
            Printable(head->local_tree_uuid).c_str(), Printable(head->remote_tree_uuid).c_str());
    return nullptr;
  }
  if (!agent->AdmitRequest(*head, peer_address_)) {
    YT_LOGW("Request refused(local_tree: %s, remote_tree: %s)", head->local_tree_uuid.c_str(),
            head->remote_tree_uuid.c_str());
    return nullptr;
  }
  server_tree_id_ = agent->GetTreeId(head->remote_tree_uuid);
  client_tree_id_ = head->local_tree_uuid.empty() ? -1 : agent->GetTreeId(head->local_tree_uuid);
  if (server_tree_id_ == -1) return nullptr;
  // Without a local tree, or with one the agent does not know, the id is -1: the request goes on
  // with no pair held, and Finish has none to release.
  if (client_tree_id_ != -1) {
    const int64_t now = OsMonotonicMs();
    const bool get = head->method == "GET" && head->uri == "tar";
    if (!server_->MayTakePair(server_tree_id_, client_tree_id_, peer_address_, now)) {
      YT_LOGW("Pair(local_tree: %s, remote_tree: %s) goes to another peer first",
              head->local_tree_uuid.c_str(), head->remote_tree_uuid.c_str());
      return nullptr;
    }
    // Only a GET of "tar" may join a hold that other GETs already have on the pair. Every other
    // request goes to TryLock and so needs the pair to itself.
    TransferServer2::GetJoin join = get ? server_->JoinGetHold(server_tree_id_, client_tree_id_,
                                                               peer_address_)
                                        : TransferServer2::GetJoin::kTakeLock;
    if (join == TransferServer2::GetJoin::kFull) {
      YT_LOGW("Too many GETs at once (local_tree: %s, remote_tree: %s)",
              head->local_tree_uuid.c_str(), head->remote_tree_uuid.c_str());
      return nullptr;
    }
    if (join == TransferServer2::GetJoin::kTakeLock) {
      if (!agent->TryLock(server_tree_id_, client_tree_id_)) {
        YT_LOGW("TryLock fail(local_tree: %s, remote_tree: %s)", head->local_tree_uuid.c_str(),
                head->remote_tree_uuid.c_str());
        server_->PairRefused(server_tree_id_, client_tree_id_, peer_address_, now);
        if (get) {
          agent->GetRefused(server_tree_id_, client_tree_id_);
        } else {
          agent->PutRefused(server_tree_id_, client_tree_id_);
        }
        return nullptr;
      }
      server_->PairTaken(server_tree_id_, client_tree_id_, peer_address_, get);
    }
    // Set for a GET that joined a hold as well as for the taker of the lock, since both must be
    // counted out by PairReleased. From here on a null return may leave the pair held: Finish
    // releases it when the connection closes.
    pair_locked_ = true;
  }
  if (head->method == "PUT" && (head->uri == "tar" || head->uri == "tar/upload")) {
    std::unique_ptr<TarReceiveRequestParser> parser;
    if (head->uri == "tar") {
      parser.reset(new TarPutRequestParser(agent, *head, pair_locked_));
    } else {
      parser.reset(new TarUploadRequestParser(agent, *head, peer_address_));
    }
    if (!parser->ok()) return nullptr;
    return parser.release();
  }
  if (head->method == "GET" && head->uri == "tar") {
    std::string root = agent->GetTreeRoot(head->remote_tree_uuid);
    if (root.empty()) return nullptr;
    return new GetRequestParser(agent, root, head->remote_tree_uuid, peer_address_,
                                server_tree_id_, client_tree_id_);
  }
  YT_LOGE("Unsupported request: %s %s", Printable(head->method).c_str(),
          Printable(head->uri).c_str());
  return nullptr;
}

// Called when a parser returns anything but ERR_AGAIN, or when the peer has closed its sending
// side. In the latter case any result other than success gives a 401, whatever the code; otherwise
// the code chooses the error reply.
void TransferConnection::EndOfRequest(err_t parse_result, bool at_eof) {
  if (request_state_ == 0) {
    if (parse_result != ERR_SUCCESS) {
      request_state_ = 3;
      reply_writer_.reset(at_eof ? new ErrorResponseWriter(401)
                                 : CreateErrorResponseWriter(parse_result));
      return;
    }
    body_parser_.reset(CreateBodyParser(&head_));
    if (body_parser_ == nullptr) {
      request_state_ = 3;
      reply_writer_.reset(new ErrorResponseWriter(401));
    } else {
      request_state_ = 1;
    }
    return;
  }
  if (request_state_ == 1) {
    if (parse_result != ERR_SUCCESS) {
      request_state_ = 3;
      reply_writer_.reset(at_eof ? new ErrorResponseWriter(401)
                                 : CreateErrorResponseWriter(parse_result));
      return;
    }
    reply_writer_.reset(body_parser_->CreateResponseWriter(&head_));
    if (reply_writer_ == nullptr) {
      request_state_ = 3;
      reply_writer_.reset(new ErrorResponseWriter(500));
    } else {
      request_state_ = 2;
    }
  }
}

void TransferConnection::StartReply(bufferevent* bev) {
  // A finished or failed request takes no more input. The reply_state_ test below lets the reply
  // start once only, even if a read-side EOF follows.
  if (request_state_ == 2 || request_state_ == 3) bufferevent_disable(bev, EV_READ);
  if (reply_writer_ != nullptr && reply_state_ == 0) {
    bufferevent_enable(bev, EV_WRITE);
    OnWrite(bev);
  }
}

// Output counts once it has left the buffer, not when it is queued: with 300000 bytes queued in
// total and 100000 still waiting, 200000 count. A peer that stops reading therefore stops the
// progress.
uint64_t TransferConnection::Progress() const {
  size_t queued = bev_ != nullptr ? evbuffer_get_length(bufferevent_get_output(bev_)) : 0;
  // A step of the reply that sent nothing (a listed file that is missing)
  // is work done for the peer too.
  uint64_t from_socket = body_parser_ != nullptr ? body_parser_->socket_bytes() : 0;
  return bytes_in_ + from_socket + (bytes_queued_ - queued) + reply_steps_ * kStepProgress;
}

// Returns the reason to drop the connection, or null to keep it. A limit of 0 switches the
// deadline, head or window check off.
const char* TransferConnection::CheckProgress(int64_t now_ms,
                                              const TransferServer2::Limits& limits) {
  if (finished_) return nullptr;
  if (limits.request_deadline_s > 0 && now_ms - accepted_ms_ > limits.request_deadline_s * 1000LL)
    return "request not done by its deadline";
  if (request_state_ == 0) {
    if (limits.head_timeout_s > 0 && now_ms - accepted_ms_ > limits.head_timeout_s * 1000LL)
      return "request head not complete in time";
    // The first window starts once the head is in.
    window_start_ms_ = now_ms;
    // Both marks are renewed at each check while the head is incomplete, so slow head bytes never
    // count toward the first window.
    window_start_progress_ = Progress();
    return nullptr;
  }
  // With a 30 s window begun at 10000 ms, a check at 39999 ms passes unmeasured and one at 40000
  // ms compares the progress.
  if (limits.progress_window_s <= 0 ||
      now_ms - window_start_ms_ < limits.progress_window_s * 1000LL)
    return nullptr;
  uint64_t progress = Progress();
  if (progress - window_start_progress_ < static_cast<uint64_t>(limits.min_window_bytes))
    return "too slow";
  window_start_ms_ = now_ms;
  window_start_progress_ = progress;
  return nullptr;
}

void TransferConnection::OnRead(bufferevent* bev) {
  if (finished_) return;
  // Everything that arrived since the last call counts as progress.
  evbuffer* input = bufferevent_get_input(bev);
  size_t arrived = evbuffer_get_length(input);
  // Bytes the parser left unread were counted before: with 100 left over and 700 now in the
  // buffer, 600 are new.
  if (arrived > input_left_) bytes_in_ += arrived - input_left_;
  // The loop goes on after the head because the same read may already hold body bytes, for which
  // no further callback need come.
  while (request_state_ == 0 || request_state_ == 1) {
    err_t rc = request_state_ == 0 ? head_.Parse(bev) : body_parser_->Parse(bev);
    if (rc == ERR_AGAIN) {
      input_left_ = evbuffer_get_length(input);
      return;
    }
    EndOfRequest(rc, false);
  }
  input_left_ = evbuffer_get_length(input);
  StartReply(bev);
}

void TransferConnection::OnEvent(bufferevent* bev, short events) {
  if (finished_) return;
  if (events & BEV_EVENT_CONNECTED) {
    YT_LOGI("connect success.");
    return;
  }
  if ((events & BEV_EVENT_EOF) && (events & BEV_EVENT_READING)) {
    YT_LOGI("Connection read end has been closed.\n");
    // Not an else-if: a head completed by the EOF moves the state to 1, and the body parser must
    // then see the EOF too. The write side stays open, so the peer still gets its reply.
    if (request_state_ == 0) EndOfRequest(head_.ParseEof(bev), true);
    if (request_state_ == 1) EndOfRequest(body_parser_->ParseEof(bev), true);
    StartReply(bev);
    return;
  }
  if ((events & BEV_EVENT_EOF) && (events & BEV_EVENT_WRITING)) {
    YT_LOGI("Connection write end has been closed.\n");
    reply_state_ = 3;
    Close(ERR_LIBEVENT);
    return;
  }
  if (events & BEV_EVENT_ERROR) {
    YT_LOGE("Got an error on the connection: %s\n", strerror(errno));
    request_state_ = 3;
    reply_state_ = 3;
    Close(ERR_LIBEVENT);
    return;
  }
  if (events & BEV_EVENT_TIMEOUT) {
    YT_LOGE("Timeouton the connection");
    request_state_ = 3;
    reply_state_ = 3;
    Close(ERR_LIBEVENT);
  }
}

void TransferConnection::WriteResponse(bufferevent* bev) {
  evbuffer* out = bufferevent_get_output(bev);
  // The destructor of mark adds the growth of the buffer on every way out, including the early
  // return in the loop. A buffer that did not grow adds nothing, as the unsigned difference would
  // wrap.
  size_t before = evbuffer_get_length(out);
  struct OutputMark {
    evbuffer* out;
    size_t before;
    uint64_t* queued;
    ~OutputMark() {
      size_t after = evbuffer_get_length(out);
      if (after > before) *queued += after - before;
    }
  } mark{out, before, &bytes_queued_};
  if (reply_state_ == 0) {
    ++reply_steps_;
    reply_state_ = 1;
    reply_writer_->WriteHead(bev);
  } else if (reply_state_ == 1) {
    // Small steps (a header, a small file) run several to a turn, up to
    // the pacing mark: a turn of the loop per small file would cost more
    // than the file.
    err_t rc;
    for (int steps = 1;; ++steps) {
      ++reply_steps_;
      rc = reply_writer_->WriteBody(bev);
      if (rc != ERR_AGAIN) break;
      if (steps >= kStepsPerTurn || evbuffer_get_length(out) > kPaceLimit) return;
    }
    reply_state_ = rc == ERR_SUCCESS ? 2 : 3;
    // With a low mark of 0 the write callback comes when the output is empty, which is when
    // OnWrite may close a completed reply.
    bufferevent_setwatermark(bev, EV_WRITE, 0, 0);
  }
}

void TransferConnection::OnWrite(bufferevent* bev) {
  if (bev == nullptr) bev = bev_;
  if (bev == nullptr || finished_ || reply_writer_ == nullptr) return;
  if (reply_state_ == 0 || reply_state_ == 1) WriteResponse(bev);
  size_t queued = evbuffer_get_length(bufferevent_get_output(bev));
  switch (reply_state_) {
    case 1: {
      // Above the pacing mark the next step waits for the write callback. Below it a step is
      // posted to the loop, so other connections get their turn; write_pending_ keeps a second one
      // from being posted meanwhile.
      if (write_pending_ || queued > kPaceLimit) return;
      write_pending_ = true;
      // The posted step must not keep the connection alive: if it is gone by then, the step does
      // nothing.
      std::weak_ptr<TransferConnection> weak = weak_from_this();
      server_->GetEventBase()->DispatchAsync([weak]() {
        std::shared_ptr<TransferConnection> conn = weak.lock();
        if (conn == nullptr) return;
        conn->write_pending_ = false;
        if (conn->bev_ != nullptr) conn->OnWrite(conn->bev_);
      });
      return;
    }
    case 2:
      // Closing now would lose the queued tail of the reply; the write callback comes back here
      // once it has drained.
      if (queued > 0) return;
      Close(ERR_SUCCESS);
      return;
    case 3:
      // A failed reply does not wait for its queued bytes, unlike a completed one.
      Close(ERR_TAR);
      return;
    default:
      return;
  }
}

void TransferConnection::Close(err_t result) {
  // Finish comes first, while the object surely exists: the server may let go of it in
  // RemoveConnection, so callers return right after Close.
  Finish(bev_, result);
  server_->RemoveConnection(id_);
}

void TransferConnection::Finish(bufferevent* bev, err_t result) {
  if (finished_) return;
  // Set before the teardown, so that a call arriving during it returns at once.
  finished_ = true;
  if (bev_ != nullptr) {
    bufferevent_free(bev_);
    bev_ = nullptr;
  }
  // The handler applies what it received while the pair is still held.
  reply_writer_.reset();
  body_parser_.reset();
  if (pair_locked_) {
    ITreeAgent* agent = server_->GetTreeAgent();
    // PairReleased is asked first, even without an agent, so the server's own record is updated.
    // The agent's lock is released only when it returns true, which lets GETs share one lock.
    if (server_->PairReleased(server_tree_id_, client_tree_id_, peer_address_) &&
        agent != nullptr) {
      agent->Unlock(server_tree_id_, client_tree_id_);
    }
    pair_locked_ = false;
  }
}

}  // namespace yt
