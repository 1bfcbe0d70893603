import * as React from 'react';
import { describe, test, expect, vi } from 'vitest';
import { render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { Button, ProductLogo } from './index.js';
import { kitFor } from './kit.js';

describe('Button', () => {
  test.each([
    [{}, 'corvane-ui-button corvane-ui-button--ghost'],
    [{ variant: 'primary' }, 'corvane-ui-button corvane-ui-button--primary'],
    [{ variant: 'secondary', compact: true }, 'corvane-ui-button corvane-ui-button--secondary corvane-ui-button--compact'],
    [{ fullWidth: true, className: 'tn-extra' }, 'corvane-ui-button corvane-ui-button--ghost cv-full-width tn-extra'],
    [
      { variant: 'primary', compact: true, fullWidth: true, className: 'a b' },
      'corvane-ui-button corvane-ui-button--primary corvane-ui-button--compact cv-full-width a b',
    ],
    [{ variant: undefined, className: '' }, 'corvane-ui-button corvane-ui-button--ghost'],
    [{ animated: true }, 'corvane-ui-button corvane-ui-button--ghost'],
  ])('%j has the class list %j', (props, classes) => {
    render(<Button {...props}>Go</Button>);
    expect(screen.getByRole('button', { name: 'Go' }).getAttribute('class')).toBe(classes);
  });

  test('is a plain button unless told otherwise, and passes other attributes on', async () => {
    const onClick = vi.fn();
    render(
      <>
        <Button onClick={onClick} aria-label="Render" title="Render the shot">
          <span>R</span>
        </Button>
        <Button type="submit" disabled>
          Send
        </Button>
      </>,
    );
    const renderButton = screen.getByRole('button', { name: 'Render' });
    expect(renderButton).toHaveAttribute('type', 'button');
    expect(renderButton).toHaveAttribute('title', 'Render the shot');
    expect(renderButton.innerHTML).toBe('<span>R</span>');
    expect(renderButton).not.toHaveAttribute('variant');
    await userEvent.click(renderButton);
    expect(onClick).toHaveBeenCalledTimes(1);
    expect(screen.getByRole('button', { name: 'Send' })).toHaveAttribute('type', 'submit');
    expect(screen.getByRole('button', { name: 'Send' })).toBeDisabled();
  });
});

describe('ProductLogo', () => {
  test.each([
    [{}, 'TOLVEN'],
    [{ title: 'TOLVEN Studio', className: 'account-gate-logo' }, 'TOLVEN Studio'],
  ])('an svg word mark with its title first (%j)', (props, title) => {
    const { container } = render(<ProductLogo {...props} />);
    const svg = container.querySelector('svg');
    expect(screen.getByRole('img', { name: title })).toBe(svg);
    expect(svg).toHaveAttribute('viewBox', '318 312 1036 300');
    expect(svg.firstElementChild.tagName).toBe('title');
    expect(svg.firstElementChild.textContent).toBe(title);
    if (props.className) expect(svg).toHaveClass(props.className);
  });

  test('draws in the current text colour only', () => {
    const { container } = render(<ProductLogo />);
    const painted = [...container.querySelectorAll('*')].flatMap((el) =>
      ['fill', 'stroke'].map((a) => el.getAttribute(a)).filter((v) => v !== null),
    );
    expect(painted.length).toBeGreaterThan(0);
    expect(new Set(painted)).toEqual(new Set(['none', 'currentColor']));
    expect(container.querySelectorAll('path, circle, rect').length).toBeGreaterThan(3);
  });
});

test('the kit is built once per React instance and frozen', () => {
  const kit = kitFor(React);
  expect(kitFor(React)).toBe(kit);
  expect(kit.Button).toBe(Button);
  expect(Object.isFrozen(kit)).toBe(true);
});
