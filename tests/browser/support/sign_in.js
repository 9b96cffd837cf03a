// Fills the account page's form in one of its modes ("login" or "register") and submits it,
// by the mode's button or, with { by: "enter" }, by Enter in the password field.
export async function submitCredentials(page, mode, email, password, { by = "click" } = {}) {
  await page.click(`#mode-${mode}`);
  await page.fill("input[name=email]", email);
  await page.fill("input[name=password]", password);
  if (by === "enter") {
    await page.press("input[name=password]", "Enter");
  } else {
    await page.click("#submit-credentials");
  }
}
