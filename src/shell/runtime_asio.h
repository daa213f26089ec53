// Direct access to the async runtime's Asio pool and the managed-state order, for the few
// translation units that need more than AppHandle::spawn. Includes Asio: keep out of headers.
// Thread contract: any thread.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <typeindex>
#include <vector>

#include "shell/app.h"

namespace quorvel {

boost::asio::thread_pool& runtime_pool(const AppHandle& app);
std::vector<std::type_index> managed_state_order(const AppHandle& app);

}  // namespace quorvel
