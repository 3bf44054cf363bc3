/*
 * Maps the caller's limits and the fixed protocol choices onto JsonRpcChildOptions, then leaves
 * the process, its threads and the request ids to that child. The options are read once, at
 * construction, so each later start() launches the child under the same settings.
 */
#include "connectors/codex_app_server_process.h"

#include <utility>

namespace zembrol {
namespace {

JsonRpcChildOptions childOptions(const CodexAppServerProcessOptions& options) {
  JSONValue::Object capabilities;
  capabilities.emplace("experimentalApi", false);
  capabilities.emplace("mcpServerOpenaiFormElicitation", true);
  JsonRpcChildOptions child;
  child.programName = "the Codex app-server";
  child.logArea = "codex";
  child.logPrefix = "zembrol.codex app-server";
  child.initialize = initializeRequest("2.0", capabilities);
  child.handshake = JsonRpcChildOptions::Handshake::everyResult;
  child.undecodableLine = JsonRpcChildOptions::UndecodableLine::fails;
  child.maxLineBytes = options.maxLineBytes;
  child.writeDeadline = options.writeDeadline;
  child.exitGrace = options.exitGrace;
  return child;
}

}  // namespace

CodexAppServerProcess::CodexAppServerProcess(MessageHandler onMessage, Options options)
    : m_child(std::move(onMessage), childOptions(options)) {}

void CodexAppServerProcess::start(const std::string& executablePath) {
  m_child.start(executablePath, {"app-server"});
}

CodexAppServerClient::Factory CodexAppServerProcess::factory(Options options) {
  // The options are captured by value, so the factory stays usable after the caller's copy is
  // gone, and each client it makes starts from the same limits.
  return [options](MessageHandler onMessage) -> std::shared_ptr<CodexAppServerClient> {
    return std::make_shared<CodexAppServerProcess>(std::move(onMessage), options);
  };
}

}  // namespace zembrol
