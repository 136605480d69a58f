// The provisioning tool's page readers on full list pages, and the card from payload to PNG.
#include <benchmark/benchmark.h>

#include <string>

#include "provisioning/png_1bit.h"
#include "provisioning/portal_pages.h"
#include "provisioning/qr_card.h"

namespace {

using namespace provisioning;

// A customer page of `rows` rows, as the portal answers with limit=1000.
std::string customerPage(int rows) {
  std::string page = "<table>";
  for (int i = 0; i < rows; ++i)
    page += "<tr><td><a href=\"/reseller/reseller/12/\">R</a></td><td><a href=\"/customer/customer/" +
            std::to_string(5000 + i) + "/\" data-display=\"Customer \\u00c4 " + std::to_string(i) + "\">x</a></td></tr>\n";
  return page + "</table>";
}

std::string extensionPage(int rows) {
  std::string page = "<table>";
  for (int i = 0; i < rows; ++i)
    page += "<tr><td><a href='#' onclick=\"toggleRow(this)\">+</a> <a href=\"/account/callgroup/g" + std::to_string(i) +
            "/\">" + std::to_string(200 + i) + "</a></td><td>Desk</td><td><a href=\"/account/phoneaccount/a" +
            std::to_string(i) + "/\">acc" + std::to_string(i) + "</a></td></tr>\n";
  return page + "</table>";
}

void BM_ReadCustomerList(benchmark::State &state) {
  const std::string page = customerPage(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(ReadCustomerList(page, "12"));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(page.size()));
}
BENCHMARK(BM_ReadCustomerList)->Arg(100)->Arg(1000);

void BM_ReadExtensionTable(benchmark::State &state) {
  const std::string page = extensionPage(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(ReadExtensionTable(page));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(page.size()));
}
BENCHMARK(BM_ReadExtensionTable)->Arg(100)->Arg(1000);

void BM_CardCodeAndPng(benchmark::State &state) {
  const auto settings = platform::DeploymentSettings::parse(
      "PayloadKey = Pv3Nc8Qh5Zr1Lx6J\nPayloadIv = Wd2Ys7Kf4Bm9Gt0H\nPayloadSipDomain = sip.example\n");
  ResellerEntry reseller{"12", "R", {}, {}};
  CustomerEntry customer{"5001", "Acme GmbH", {}, {}};
  ExtensionEntry extension{"201", "Front desk", "g", {}};
  PhoneAccountEntry account{"acme201", "a1", "p&ss!w-long-enough-password"};
  const ChainSelection s{&reseller, &customer, &extension, &account};
  for (auto _ : state) {
    CardError error;
    const auto code = MakeCardCode(s, 1700000000, *settings, &error);
    const auto base = ComposeCardBase(code->code);
    benchmark::DoNotOptimize(EncodePng1Bit(base->image));
  }
}
BENCHMARK(BM_CardCodeAndPng)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
