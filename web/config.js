// The API's base URL, the one setting of this page. Page and API must be on the same site
// (same host name, any port), or the browser refuses the session cookie.
export const apiBaseUrl = "http://localhost:8080";
