/*
 * Checks how service URLs are accepted and normalised, how a configuration is built from two of
 * them, and how the error kinds are worded and recognised. The tests need no fixture or network:
 * they call functions on fixed input and compare exact strings. The wording is therefore part of
 * what is tested, and changing a message means changing it here as well.
 */
#include <gtest/gtest.h>

#include "core/config.hpp"
#include "core/errors.hpp"

namespace th = tarnhollow;
namespace config = tarnhollow::config;

// https is accepted for the hosts shown, plain http only for loopback ones. The normal form has a
// lower-case scheme and host, no default port and no trailing slashes, except the single slash
// that stands for an empty path.
TEST(CheckUrl, AcceptsHttpsAndLoopbackHttpInNormalForm) {
  struct Case {
    const char* input;
    const char* href;
  };
  for (const Case& c : {
           Case{"https://api.example.com///", "https://api.example.com/"},
           Case{"https://api.example.com", "https://api.example.com/"},
           Case{"HTTPS://API.Example.COM:443/v1/", "https://api.example.com/v1"},
           Case{"HTTP://LOCALHOST:8080", "http://localhost:8080/"},
           Case{"http://127.0.0.2:9000/", "http://127.0.0.2:9000/"},
           Case{"http://[::1]/", "http://[::1]/"},
           Case{"http://[0:0::1]:81", "http://[::1]:81/"},
           Case{"https://10.0.0.1/realms/x/", "https://10.0.0.1/realms/x"},
       }) {
    auto r = config::check_url(c.input);
    ASSERT_TRUE(r) << c.input << ": " << r.error().message();
    EXPECT_EQ(r->href(), c.href) << c.input;
  }
}

TEST(CheckUrl, RefusesWithTheParserTextOrTheHttpsMessage) {
  struct Case {
    const char* input;
    const char* message;
  };
  for (const Case& c : {
           Case{"http://10.0.0.1", "http://10.0.0.1: use https (http só em 127.0.0.1/localhost)"},
           Case{"http://10.0.0.1/", "http://10.0.0.1/: use https (http só em 127.0.0.1/localhost)"},
           Case{"http://localhost.example.com/",
                "http://localhost.example.com/: use https (http só em 127.0.0.1/localhost)"},
           Case{"http://localhostx:80",
                "http://localhostx:80: use https (http só em 127.0.0.1/localhost)"},
           Case{"http://[::2]/", "http://[::2]/: use https (http só em 127.0.0.1/localhost)"},
           Case{"ftp://127.0.0.1/", "ftp://127.0.0.1/: use https (http só em 127.0.0.1/localhost)"},
           Case{"api.example.com", "relative URL without a base"},
           Case{"", "relative URL without a base"},
           Case{"///", "relative URL without a base"},
           Case{"https://", "empty host"},
           Case{"https://api.example.com:70000/", "invalid port number"},
           Case{"https://999.1.1.1/", "invalid IPv4 address"},
           Case{"https://[::1/", "invalid IPv6 address"},
           Case{"https://a b.com/", "invalid domain character"},
           Case{"https://xn--a.com/", "invalid international domain name"},
       }) {
    auto r = config::check_url(c.input);
    ASSERT_FALSE(r) << c.input << " gave " << r->href();
    EXPECT_EQ(r.error().message(), c.message) << c.input;
    // A single text means that the failure arrives without added context.
    EXPECT_EQ(r.error().texts().size(), 1u) << c.input;
  }
}

// The API URL is checked before the issuer, and both are stored in normal form.
TEST(ConfigNew, ChecksBothInOrderAndReturnsTheFirstFailure) {
  auto ok = config::new_("https://api.example.com/", "http://127.0.0.1:8080/realms/t/");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->api_url.href(), "https://api.example.com/");
  EXPECT_EQ(ok->issuer.href(), "http://127.0.0.1:8080/realms/t");

  // Both arguments are bad, and the error speaks of the first alone.
  auto both_bad = config::new_("http://a.example", "");
  ASSERT_FALSE(both_bad);
  EXPECT_EQ(both_bad.error().chain(),
            "http://a.example: use https (http só em 127.0.0.1/localhost)");
  // The same empty issuer with a good API URL now gives its own failure.
  auto issuer_bad = config::new_("https://a.example", "");
  ASSERT_FALSE(issuer_bad);
  EXPECT_EQ(issuer_bad.error().chain(), "relative URL without a base");
}

// display gives the sentence meant for a person, debug the variant with its fields.
// ExecutionUnsupported has two sentences, depending on whether a minimum version is known.
TEST(ErrorKinds, DisplayAndDebugTexts) {
  EXPECT_EQ(th::display(th::IdentityError::NotLoggedIn),
            "Você não está logado. Rode `tarnhollow login`.");
  EXPECT_EQ(th::display(th::IdentityError::Expired),
            "Sua sessão expirou ou foi encerrada. Rode `tarnhollow login` para entrar de novo.");
  EXPECT_EQ(th::display(th::ApiError{409, "sem código"}),
            "a api recusou o pedido (409, sem código)");
  EXPECT_EQ(th::display(th::ExecutionUnsupported{"2.4.0"}),
            "O agente do device não aceita execução: atualize o agente para \u2265 2.4.0.");
  EXPECT_EQ(th::display(th::ExecutionUnsupported{}),
            "O agente do device não aceita execução: atualize o agente (a plataforma ainda não "
            "informou a versão mínima).");
  EXPECT_EQ(th::display(th::NotConfigured{}),
            "credenciais guardadas indisponíveis nesta plataforma");
  EXPECT_EQ(th::display(th::Denied{}), "sem acesso");

  EXPECT_EQ(th::debug(th::IdentityError::NotLoggedIn), "NotLoggedIn");
  EXPECT_EQ(th::debug(th::IdentityError::Expired), "Expired");
  EXPECT_EQ(th::debug(th::ApiError{503, "X\"Y"}), "ApiError { status: 503, code: \"X\\\"Y\" }");
  EXPECT_EQ(th::debug(th::ApiError{400, std::string("a\0\x01\x7f", 4)}),
            "ApiError { status: 400, code: \"a\\0\\u{1}\\u{7f}\" }");
  EXPECT_EQ(th::debug(th::ExecutionUnsupported{"1.0"}),
            "ExecutionUnsupported { min_agent_version: Some(\"1.0\") }");
  EXPECT_EQ(th::debug(th::ExecutionUnsupported{}),
            "ExecutionUnsupported { min_agent_version: None }");
  EXPECT_EQ(th::debug(th::NotConfigured{}), "NotConfigured");
  EXPECT_EQ(th::debug(th::Denied{}), "Denied");
}

// Adding context changes what message() returns but not the typed kind beneath it, so callers can
// still branch on the kind. chain() joins the texts from the outermost inwards with ": ".
TEST(ErrorKinds, KindAndVariantSurviveContext) {
  th::Error e = th::to_error(th::IdentityError::Expired).context("ao buscar o catálogo");
  ASSERT_TRUE(e.kind<th::IdentityError>());
  EXPECT_EQ(*e.kind<th::IdentityError>(), th::IdentityError::Expired);
  EXPECT_EQ(e.message(), "ao buscar o catálogo");
  EXPECT_EQ(e.chain(),
            "ao buscar o catálogo: Sua sessão expirou ou foi encerrada. Rode `tarnhollow login` "
            "para entrar de novo.");

  th::Error api = th::to_error(th::ApiError{403, "FORBIDDEN"}).context("x");
  ASSERT_TRUE(api.kind<th::ApiError>());
  EXPECT_EQ(api.kind<th::ApiError>()->status, 403);
  EXPECT_EQ(api.kind<th::ApiError>()->code, "FORBIDDEN");
  // The kind follows the type and not the status number: an ApiError holding 403 is not Denied.
  EXPECT_FALSE(api.is<th::Denied>());
  EXPECT_TRUE(th::to_error(th::Denied{}).is<th::Denied>());
  EXPECT_TRUE(th::to_error(th::NotConfigured{}).is<th::NotConfigured>());
  // The Error is a temporary, so the field is read within the same expression and no pointer to it
  // is kept.
  EXPECT_EQ(th::to_error(th::ExecutionUnsupported{"3"})
                .kind<th::ExecutionUnsupported>()
                ->min_agent_version,
            "3");
}
