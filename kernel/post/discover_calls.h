// The few calls kernel code makes on the discovery service directly (not
// through the router). The service implements this; the senders reach it
// only through the target installed with SetDiscoverCalls.
#ifndef YT_KERNEL_POST_DISCOVER_CALLS_H_
#define YT_KERNEL_POST_DISCOVER_CALLS_H_

namespace yt {

class MsgDiscoverPeerEraseRequest;

class IDiscoverCalls {
 public:
  virtual ~IDiscoverCalls() {}
  // One LAN broadcast now.
  virtual void BroadcastNow() = 0;
  // One DHT announce now.
  virtual void AnnounceNow() = 0;
  // Closes the discovery socket (background mode) / binds it again.
  virtual void SetBackground() = 0;
  virtual void SetForeground() = 0;
  // Copies the request; the caller's may go at once.
  virtual void ErasePeer(const MsgDiscoverPeerEraseRequest& request) = 0;
};

}  // namespace yt

#endif  // YT_KERNEL_POST_DISCOVER_CALLS_H_
