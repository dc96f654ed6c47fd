// Built against an installed zeltocore and HAL: serves a table on a free
// port, mirrors it through a client given the server as HOST:PORT, and sets
// the HAL's state. Prints "consumer: 42 1" when all of it worked.
#include <cstdio>
#include <string>

#include <ostrelHal/DriverStation.h>
#include <zelto/client.h>
#include <zelto/server.h>
#include <zelto/zelto.h>

int main() {
  using namespace std::chrono_literals;
  const ZELTO_Inst served = zelto::CreateInstance();
  zelto::SetEntryTypeValue(zelto::GetEntry(served, "/consumer/answer"), zelto::Value::MakeDouble(42));
  zelto::ServerOptions options;
  options.address = "127.0.0.1";
  options.port = 0;
  zelto::Server server(served, options);
  std::string error;
  if (!server.Start(&error)) {
    std::fprintf(stderr, "consumer: %s\n", error.c_str());
    return 1;
  }
  const ZELTO_Inst mirror = zelto::CreateInstance();
  zelto::ClientOptions clientOptions;
  clientOptions.url = "127.0.0.1:" + std::to_string(server.GetPort());
  clientOptions.reconnect = false;
  zelto::Client client(mirror, clientOptions);
  client.Start();
  if (!client.WaitForSnapshot(5s)) {
    std::fprintf(stderr, "consumer: %s\n", client.GetLastError().c_str());
    return 1;
  }
  auto answer = zelto::GetEntryValue(zelto::GetEntry(mirror, "/consumer/answer"));
  HALSIM_SetDriverStationEnabled(1);
  std::printf("consumer: %g %d\n", answer && answer->IsDouble() ? answer->GetDouble() : -1.0,
              static_cast<int>(HALSIM_GetDriverStationEnabled()));
  client.Stop();
  server.Stop();
  zelto::DestroyInstance(mirror);
  zelto::DestroyInstance(served);
  return 0;
}
