#pragma once
// The cloud session as agent access sees it: registers the CloudLink that
// agent access reads, and the hooks by which a sign-in, a sign-out or a
// refused renewal starts or stops agent access.
namespace tovel {

class App;

void install_cloud_services(App& app);

}  // namespace tovel
