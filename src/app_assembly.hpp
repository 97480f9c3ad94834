#pragma once
// What `run` puts into the application builder, in order: the components,
// the managed audio state, the command dispatcher and the set-up routine.

#include "framework/app.hpp"
#include "framework/deep_link.hpp"

namespace lib {

// Fails when a component cannot be built.
qv::Result<void> assemble(fw::Builder& builder, std::shared_ptr<fw::DeepLinkListener> deep_link_listener = nullptr);

}  // namespace lib
