// Transfer counts of every tree pair, computed afresh without transferring.
#ifndef YT_KERNEL_WORKER_TREE_PAIR_STATUS_H_
#define YT_KERNEL_WORKER_TREE_PAIR_STATUS_H_

namespace yt {

// For every enabled pair (local tree, other tree of its sync): walks both
// trees and publishes the pair's download and upload counts to the tree
// status. A pair that cannot be set up is logged and skipped.
void UpdateAllTreePairStatus();

}  // namespace yt

#endif  // YT_KERNEL_WORKER_TREE_PAIR_STATUS_H_
