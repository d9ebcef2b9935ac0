// Headless Chromium through the setup pages of a GitHub App registration:
// opens the link setup printed, submits the registration form to the fake
// GitHub and follows its redirect back to the callback. The public address
// is served the way an ingress would: its requests are forwarded to the
// local setup server. Prints the last page's heading, link and address.
//
// Usage: node setup_registration.mjs LINK PUBLIC_ORIGIN LOCAL_ORIGIN
import puppeteer from 'puppeteer-core';

const [link, publicOrigin, localOrigin] = process.argv.slice(2);
const browser = await puppeteer.launch({
  executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
  headless: true,
  // Root in a container has no user namespace for the sandbox.
  args: ['--no-sandbox', '--disable-dev-shm-usage', '--disable-gpu', '--no-first-run'],
});
try {
  const page = await browser.newPage();
  await page.setRequestInterception(true);
  page.on('request', async (request) => {
    const url = request.url();
    if (!url.startsWith(publicOrigin + '/')) {
      await request.continue();
      return;
    }
    try {
      const answer = await fetch(localOrigin + url.slice(publicOrigin.length), {
        method: request.method(),
        redirect: 'manual',
      });
      await request.respond({
        status: answer.status,
        headers: Object.fromEntries(answer.headers),
        body: Buffer.from(await answer.arrayBuffer()),
      });
    } catch (error) {
      console.error(`forwarding ${url}: ${error}`);
      await request.abort();
    }
  });

  const first = await page.goto(link);
  if (first.status() !== 200) throw new Error(`first page answered ${first.status()}`);
  const heading = await page.$eval('h1', (h) => h.textContent);
  if (heading !== 'Connect Tarv to GitHub') throw new Error(`first page: ${heading}`);
  const [second] = await Promise.all([page.waitForNavigation(), page.click('form button')]);
  console.log(JSON.stringify({
    status: second.status(),
    url: page.url(),
    heading: await page.$eval('h1', (h) => h.textContent),
    link: await page.$eval('a.button', (a) => a.href),
  }));
} finally {
  await browser.close();
}
