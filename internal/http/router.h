// Which handler answers a request: routes by method and path. A pattern
// that ends in '/' takes every path under it, any other pattern its own
// path alone; the longest pattern that takes the path wins, and a route for
// the request's method beats one for any method. A request no route takes
// gets the fallback, "404 page not found" unless set otherwise.
#pragma once

#include <string>
#include <vector>

#include "internal/http/handler.h"

namespace http {

// The answer to every path nothing serves.
ServerResponse NotFound();

class Router {
 public:
  // method empty: any method.
  void Handle(std::string method, std::string pattern, Handler handler);
  void SetFallback(Handler handler) { fallback_ = std::move(handler); }

  ServerResponse Serve(const ServerRequest& req) const;

 private:
  struct Route {
    std::string method;
    std::string pattern;
    Handler handler;
  };
  std::vector<Route> routes_;
  Handler fallback_;
};

}  // namespace http
