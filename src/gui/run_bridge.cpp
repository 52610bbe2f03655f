#include "gui/run_bridge.h"

#include "run/controller.h"

namespace kestrin::gui {

void RunBridge::Attach(run::Controller& controller) {
  auto text = [](const std::string& s) { return QString::fromStdString(s); };
  run::ControllerHooks hooks;
  hooks.tray_hint = [this, text](const std::string& hint) { emit trayHint(text(hint)); };
  hooks.current_plan_changed = [this, text](const std::string& id) {
    emit currentPlanChanged(text(id));
  };
  hooks.queue_changed = [this, text](std::optional<std::string> plan) {
    emit queueChanged(plan.has_value(), plan ? text(*plan) : QString());
  };
  hooks.grid_busy = [this](bool on) { emit gridBusy(on); };
  hooks.plan_message = [this, text](const std::string& message) { emit planMessage(text(message)); };
  hooks.update_check = [this, text](const std::string& arg) { emit updateCheck(text(arg)); };
  controller.SetHooks(std::move(hooks));
}

}  // namespace kestrin::gui
