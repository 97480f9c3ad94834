#pragma once
// The "process" component: lets a page end the application or start it anew.

#include "framework/app.hpp"

namespace fw {

// Page commands:
//   "plugin:process|exit" {code: integer} -> null, then the loop ends with that code
//   "plugin:process|restart" {} -> null, then a new instance starts and this one exits with 0
class ProcessComponent : public Component {
 public:
  ProcessComponent();                                       // any thread
  std::string name() const override { return "process"; }  // any thread
  // main thread
  bool handle(AppHandle app, const std::string& command, const InvokeRequest& req, const Resolver& resolver) override;

 private:
  CommandTable commands_;
};

}  // namespace fw
