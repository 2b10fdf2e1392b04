// Steps on the shift page shared by the browser tests.
import { PASSWORD } from './fixture.mjs';

// Resolves once the three lists have left their loading text.
export async function listsLoaded(page) {
  await page.waitForFunction(() => !/Загрузка/.test(document.getElementById('marks-count').textContent) &&
    !/Загрузка/.test(document.getElementById('tasks-count').textContent) &&
    !/Загрузка/.test(document.getElementById('operations-count').textContent));
}

// Signs in through the page's form and waits for the lists.
export async function signIn(page, login, password = PASSWORD) {
  await page.fill('#login', login);
  await page.fill('#password', password);
  await page.click('#login-button');
  await page.waitForSelector('#work', { state: 'visible' });
  await listsLoaded(page);
}

// Waits until the action's request is over (its button usable again and its
// message line written) and returns the message.
export async function actionMessage(page, action) {
  await page.waitForFunction((a) => !document.getElementById(`${a}-button`).disabled &&
    document.getElementById(`${a}-msg`).textContent !== '', action);
  return page.textContent(`#${action}-msg`);
}
